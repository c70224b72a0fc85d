#ifndef VEXOLAN_SLAM_ORB_PATTERN_HPP
#define VEXOLAN_SLAM_ORB_PATTERN_HPP

namespace slam {

// The 256 point pairs of the ORB descriptor's test pattern for a 31x31 patch,
// as x1, y1, x2, y2 per pair; offsets are (column, row) from the centre.
extern const int orbPattern31[256 * 4];

} // namespace slam

#endif
