#ifndef VEXOLAN_UTIL_POINT_GRID_HPP
#define VEXOLAN_UTIL_POINT_GRID_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

// A uniform grid of at most 20 x 20 cells over a rectangle that buckets point
// indices by cell and returns the points near a position: those of the 2 x 2
// cells around the grid corner nearest to it. Used per frame for descriptor
// matching and culling and by the map search, so every fill reuses the storage
// of the last one.
class PointGrid {
public:
    // Sets the extent and cell count for a new fill and empties every cell; the
    // corner table is rebuilt only when the geometry changes.
    void reset(int width, int height, float cellFactor);
    // Files the value under the cell of (x, y) and returns the cell index. A
    // position whose column or row falls outside the grid throws
    // std::out_of_range and files nothing.
    std::size_t insert(float x, float y, std::size_t value);
    // Packs the cells into the list that query reads.
    void flatten();
    // Replaces out with the values of the cells around the grid corner nearest
    // to (x, y), as of the last flatten; a position beyond the corners throws
    // std::out_of_range and leaves out untouched.
    void query(float x, float y, std::vector<std::size_t> &out) const;

    // Number of cells.
    std::size_t cellCount() const { return cellBegin.size(); }
    // Number of values packed by the last flatten.
    std::size_t size() const { return entries.size(); }
    // Cell columns (along x) and rows (along y).
    int columnCount() const { return cols; }
    int rowCount() const { return rows; }
    // Number of grid corners, (rows + 1) x (columns + 1).
    std::size_t cornerCount() const { return cornerCells.size(); }

private:
    // Per cell, the position of its first value in entries.
    std::vector<std::size_t> cellBegin;
    // Every value, grouped by cell in cell order, in insertion order within a cell.
    std::vector<std::size_t> entries;
    // Extent along x and y of the current geometry.
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Cell columns and rows, 1 to 20 once reset.
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    // Per corner (row-major over (rows + 1) x (cols + 1)): the cells above-left,
    // below-left, above-right and below-right of it; -1 where there is none.
    std::vector<std::array<std::int32_t, 4>> cornerCells;
    // Per cell, the values inserted since the last reset.
    std::vector<std::vector<std::size_t>> cells;
};

} // namespace util

#endif
