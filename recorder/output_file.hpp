#ifndef VEXOLAN_RECORDER_OUTPUT_FILE_HPP
#define VEXOLAN_RECORDER_OUTPUT_FILE_HPP

#include <cstddef>
#include <string>

namespace recorder {

// A file of a recording written front to back ("data.jsonl", a raw video
// stream, a descriptor file): created, or emptied, when it is opened, and each
// write handed to the system whole, so that a reader of a growing file sees
// whole lines. The first failure, the opening's included, is reported with
// util::reportWriteFailure naming the file, and what is offered after it is
// dropped: a file is reported once however often it is written. The part of a
// failed write that reached the file (up to a file-size limit or a full disk)
// is cut off again (util::writeWholeOrCutBack), so the file ends with the last
// whole line or frame.
class OutputFile {
public:
    explicit OutputFile(std::string path);
    // Closes the file as close() does.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // False once the file failed.
    bool write(const void *data, std::size_t size);
    bool write(const std::string &text) { return write(text.data(), text.size()); }

    // False when the file failed, now or before.
    bool close();

    bool failed() const { return hasFailed; }
    const std::string &path() const { return filePath; }

private:
    void fail(int errorNumber);

    const std::string filePath;
    int descriptor = -1;
    bool hasFailed = false;
};

} // namespace recorder

#endif
