/*
 * Buckets values by the grid cell of their position, then answers position lookups from the four
 * cells that meet at the nearest grid corner. A fill runs reset, insert for each value, then
 * flatten; query reads only the packed list, so inserts stay invisible until flatten has run. The
 * corner table fixes in advance which cells each corner touches, which leaves query with one index
 * computation and up to four range copies.
 */
#include "util/point_grid.hpp"

#include <algorithm>

#include "util/checked_access.hpp"

namespace util {
namespace {

constexpr std::int32_t MAX_CELLS_PER_SIDE = 20;

// min(20, int(extent / cellSize) + 1), written so that an infinite, NaN or
// huge quotient (a zero cell size) cannot overflow the conversion.
std::int32_t cellsAlong(float extent, float cellSize) {
    const float quotient = extent / cellSize;
    // The negated comparison also sends NaN to the cap. Below 19 the cast cannot overflow, and
    // 18.7 gives 18 + 1 = 19 cells.
    if (!(quotient < static_cast<float>(MAX_CELLS_PER_SIDE - 1))) return MAX_CELLS_PER_SIDE;
    return std::max<std::int32_t>(1, static_cast<std::int32_t>(quotient) + 1);
}

} // namespace

void PointGrid::reset(int newWidth, int newHeight, float cellFactor) {
    // For 640 x 480 and a factor of 0.25 the cell size is 120, giving int(5.33) + 1 = 6 columns
    // and int(4) + 1 = 5 rows.
    const float cellSize = static_cast<float>(std::min(newWidth, newHeight)) * cellFactor;
    const std::int32_t newCols = cellsAlong(static_cast<float>(newWidth), cellSize);
    const std::int32_t newRows = cellsAlong(static_cast<float>(newHeight), cellSize);
    const std::size_t count = static_cast<std::size_t>(newCols) * static_cast<std::size_t>(newRows);
    cells.resize(count);
    // Runs before the early return below, since old values must go even when the geometry stays
    // the same. Clearing keeps each cell's capacity.
    for (std::vector<std::size_t> &cell : cells) cell.clear();
    cellBegin.resize(count, 0);
    if (newWidth == width && newHeight == height && newCols == cols && newRows == rows) return;
    width = newWidth;
    height = newHeight;
    cols = newCols;
    rows = newRows;
    cornerCells.clear();
    // Row and column are tested separately because column -1 would otherwise alias the last cell
    // of the row before.
    const auto cellAt = [this](std::int32_t r, std::int32_t c) -> std::int32_t {
        if (r < 0 || r >= rows || c < 0 || c >= cols) return -1;
        return r * cols + c;
    };
    // Both bounds are inclusive, and the order must match the corner index in query. Corner (0, 0)
    // gets {-1, -1, -1, 0}.
    for (std::int32_t r = 0; r <= rows; ++r) {
        for (std::int32_t c = 0; c <= cols; ++c) {
            cornerCells.push_back({cellAt(r - 1, c - 1), cellAt(r, c - 1), cellAt(r - 1, c), cellAt(r, c)});
        }
    }
}

std::size_t PointGrid::insert(float x, float y, std::size_t value) {
    // In a 640 x 480 grid of 6 x 5 cells, (320, 100) gives column 3 and row 1.04, hence cell 1 * 6
    // + 3 = 9.
    const float column = x / static_cast<float>(width) * static_cast<float>(cols);
    const float row = y / static_cast<float>(height) * static_cast<float>(rows);
    // Each coordinate is checked on its own: a column past the right edge must
    // not wrap into the next row's cells.
    if (!(column >= 0.0f && column < static_cast<float>(cols)) || !(row >= 0.0f && row < static_cast<float>(rows))) {
        throwOutOfRange("invalid vector subscript");
    }
    const std::size_t cell = static_cast<std::size_t>(row) * static_cast<std::size_t>(cols) +
                             static_cast<std::size_t>(column);
    at(cells, cell).push_back(value);
    return cell;
}

void PointGrid::flatten() {
    entries.clear();
    // Cell sizes 2, 0, 3 give begins 0, 2, 2; an empty cell shares its begin with the next one.
    for (std::size_t cell = 0; cell < cells.size(); ++cell) {
        cellBegin[cell] = entries.size();
        entries.insert(entries.end(), cells[cell].begin(), cells[cell].end());
    }
}

void PointGrid::query(float x, float y, std::vector<std::size_t> &out) const {
    // Rounds to the nearest corner, so positions up to half a cell outside the
    // extent still find the edge corners; farther ones have no corner.
    const double cornerRow = static_cast<double>(y / static_cast<float>(height) * static_cast<float>(rows)) + 0.5;
    const double cornerColumn = static_cast<double>(x / static_cast<float>(width) * static_cast<float>(cols)) + 0.5;
    if (!(cornerRow >= 0.0 && cornerRow < rows + 1.0) || !(cornerColumn >= 0.0 && cornerColumn < cols + 1.0)) {
        throwOutOfRange("invalid vector subscript");
    }
    // There are cols + 1 corners per row. With 6 x 5 cells over 640 x 480, (320, 100) rounds to
    // corner row 1, column 3, so index 10, surrounded by cells 2, 8, 3 and 9.
    const std::size_t corner = static_cast<std::size_t>(cornerRow) * static_cast<std::size_t>(cols + 1) +
                               static_cast<std::size_t>(cornerColumn);
    const std::array<std::int32_t, 4> &around = at(cornerCells, corner);
    out.clear();
    for (const std::int32_t cell : around) {
        if (cell < 0) continue;
        const std::size_t begin = cellBegin[static_cast<std::size_t>(cell)];
        // The last cell has no successor, so its range ends with the list.
        const std::size_t end =
            static_cast<std::size_t>(cell) + 1 < cellBegin.size() ? cellBegin[static_cast<std::size_t>(cell) + 1]
                                                                   : entries.size();
        out.insert(out.end(), entries.begin() + static_cast<std::ptrdiff_t>(begin),
            entries.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

} // namespace util
