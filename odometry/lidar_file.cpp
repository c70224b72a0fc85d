/*
 * Turns the bytes of one recorded scan into timed points. The whole file goes into the caller's
 * buffer, the model name picks a record size and field layout, and kept records pass through one
 * append step that also tracks the latest point time. The models differ mainly in time: some
 * records count nanoseconds from the recording line's time, others carry full timestamps that are
 * kept, or moved once the points are collected. The scan is reset before decoding, so its storage
 * can serve call after call.
 */
#include "odometry/lidar_file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "util/gnss_converter.hpp"
#include "util/system.hpp"

namespace odometry {
namespace {

// Record fields are little-endian, which is the byte order of every platform
// the engine builds for, so a plain copy decodes them.
template <class T>
T field(const char *record, std::size_t offset) {
    T value;
    // Fields may sit at unaligned addresses, such as the double at byte 15 of a 23-byte record, so
    // a cast pointer could not be dereferenced here.
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}

util::LidarSample::Point point(const char *record) {
    util::LidarSample::Point p;
    p.x = field<float>(record, 0);
    p.y = field<float>(record, 4);
    p.z = field<float>(record, 8);
    return p;
}

// Keeps lastPointTime the maximum over the points, whatever order they arrive in; it relies on the
// caller having reset both.
void append(util::LidarSample &scan, const util::LidarSample::Point &p) {
    scan.points.push_back(p);
    if (p.time > scan.lastPointTime) scan.lastPointTime = p.time;
}

// Rings of one column of the 32-ring sensor.
constexpr int RING_COUNT = 32;

// `ring` is the ring expected next. If it is 30 and a record has ring 1, placeholders fill 30, 31
// and 0, the record lands at 1, and 2 is expected. A ring repeated at once costs 31 placeholders,
// as it belongs to the next column. The last column is not padded. gridOf's 32-row indexing
// depends on this layout.
void readHesai(const char *data, std::size_t count, util::LidarSample &scan) {
    int ring = 0;
    double previousTime = scan.time;
    for (std::size_t i = 0; i < count; ++i) {
        const char *record = data + i * 48;
        const int recordRing = field<std::uint16_t>(record, 32);
        // A ring number outside the column is not of this format; filling up to
        // it would never end.
        if (recordRing >= RING_COUNT) continue;
        // Rings without a return get invalid placeholders, so that every run of
        // 32 points is one column.
        while (ring != recordRing) {
            util::LidarSample::Point placeholder;
            // Borrows the time of the last accepted record, or the scan's own before the first.
            placeholder.time = previousTime;
            placeholder.valid = false;
            append(scan, placeholder);
            ring = (ring + 1) % RING_COUNT;
        }
        util::LidarSample::Point p = point(record);
        p.intensity = field<float>(record, 16);
        p.time = field<double>(record, 24);
        append(scan, p);
        ring = (ring + 1) % RING_COUNT;
        previousTime = p.time;
    }
}

// Leaves scan.time alone; a caller that wants it moved must do so itself.
void shiftTimes(util::LidarSample &scan, double shift) {
    for (util::LidarSample::Point &p : scan.points) p.time += shift;
    scan.lastPointTime += shift;
}

} // namespace

bool readLidarFile(const std::string &path, const std::string &modelName, double scanTime,
    double timeOffset, util::LidarSample &scan, std::vector<char> &buffer) {
    util::refuseNonFileInput(path);
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return false;
    static const char *const names[] = {
        "Livox MID-70", "Ouster OS0-64", "Hesai PandarXT-32", "RoboSense M1", "RoboSense M1 XYZIRT"};
    // Checked before the buffer and scan are changed, so a throw leaves both as they were.
    bool known = false;
    for (const char *name : names) known = known || modelName == name;
    // A recording is outside input: an unknown sensor is refused, not fatal.
    if (!known) throw std::runtime_error("Unknown lidar model `" + modelName + "`.");
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    // A failed tellg gives -1, which becomes an empty buffer and a scan without points.
    buffer.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (!buffer.empty() && !file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
        // After a short read, only the bytes that arrived are decoded.
        buffer.resize(static_cast<std::size_t>(file.gcount()));
    }

    scan.points.clear();
    scan.lastPointTime = 0;
    // Must precede decoding, since readHesai takes its first placeholder time from it.
    scan.time = scanTime;
    const util::LidarModel model = util::lidarModelFromName(modelName);
    scan.model = static_cast<std::uint32_t>(model);

    const char *data = buffer.data();
    // Integer division drops an incomplete last record: 100 bytes at 48 each give 2 records.
    auto records = [&](std::size_t size) { return buffer.size() / size; };
    switch (model) {
    case util::LidarModel::LIVOX_MID_70:
        for (std::size_t i = 0, n = records(19); i < n; ++i) {
            const char *record = data + i * 19;
            util::LidarSample::Point p = point(record);
            // Nanoseconds after the line's time: 50,000,000 with scanTime 10 gives 10.05.
            p.time = field<std::uint32_t>(record, 12) / 1e9 + scanTime;
            p.reflectivity = static_cast<std::uint8_t>(record[16]);
            append(scan, p);
        }
        break;
    case util::LidarModel::OUSTER_OS0_64:
        for (std::size_t i = 0, n = records(48); i < n; ++i) {
            const char *record = data + i * 48;
            util::LidarSample::Point p = point(record);
            // The sensor reports missing returns at the origin.
            if (p.x == 0 && p.y == 0 && p.z == 0) continue;
            p.intensity = field<float>(record, 16);
            p.time = field<std::uint32_t>(record, 20) / 1e9 + scanTime;
            p.reflectivity = field<std::uint16_t>(record, 24);
            append(scan, p);
        }
        break;
    case util::LidarModel::HESAI_PANDAR_XT_32:
        readHesai(data, records(48), scan);
        break;
    case util::LidarModel::ROBOSENSE_M1:
        for (std::size_t i = 0, n = records(32); i < n; ++i) {
            const char *record = data + i * 32;
            util::LidarSample::Point p = point(record);
            p.intensity = field<float>(record, 16);
            if (p.intensity == 0) continue;
            p.time = field<double>(record, 24);
            append(scan, p);
        }
        // The sensor's clock is its own: the first kept return becomes the line's time.
        if (!scan.points.empty()) shiftTimes(scan, scanTime - scan.points.front().time);
        break;
    case util::LidarModel::ROBOSENSE_M1_XYZIRT:
        for (std::size_t i = 0, n = records(23); i < n; ++i) {
            const char *record = data + i * 23;
            util::LidarSample::Point p = point(record);
            // Without the unsigned cast, a byte of 200 would read as -56 where char is signed.
            p.intensity = static_cast<std::uint8_t>(record[12]);
            if (p.intensity == 0) continue;
            p.time = field<double>(record, 15);
            append(scan, p);
        }
        if (!scan.points.empty()) {
            // Records may be out of time order, so the earliest is searched for. Times 5.2, 5.0
            // and 5.1 with an offset of 0.5 give a scan time of 5.5 and a last point time of 5.7.
            // With no point kept, the line's time stays.
            scan.time = scan.points.front().time;
            for (const util::LidarSample::Point &p : scan.points) scan.time = std::min(scan.time, p.time);
            if (timeOffset != 0) {
                scan.time += timeOffset;
                shiftTimes(scan, timeOffset);
            }
        }
        break;
    }
    return true;
}

} // namespace odometry
