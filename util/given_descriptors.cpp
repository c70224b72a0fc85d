#include "util/given_descriptors.hpp"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "util/format.hpp"
#include "util/system.hpp"

namespace util {
namespace {

// How a descriptor was open when the process started.
struct GivenDescriptor {
    int accessMode = O_RDONLY;
    bool socket = false;
    // What the descriptor holds when it is no file, pipe, device or socket, as
    // its /proc link names it ("anon_inode:[eventfd]"); empty otherwise.
    std::string noFile;
};

// Written once at the start, before any other thread exists; only read afterwards.
struct GivenDescriptors {
    bool noted = false;
    std::map<int, GivenDescriptor> open;
};

GivenDescriptors &givenDescriptors() {
    static GivenDescriptors descriptors;
    return descriptors;
}

// What the process's descriptor holds, as the system names it: a path, or
// "pipe:[...]", "anon_inode:[eventfd]"; empty when it cannot be read.
std::string placeOfDescriptor(int descriptor) { return linkText(format("/proc/self/fd/%d", descriptor)); }

// What the descriptor holds now; nothing when it is not open.
std::optional<GivenDescriptor> lookAt(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL);
    struct stat info {};
    if (flags < 0 || fstat(descriptor, &info) != 0) return std::nullopt;
    GivenDescriptor found{flags & O_ACCMODE, S_ISSOCK(info.st_mode), ""};
    const bool takesContent = S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) ||
        S_ISBLK(info.st_mode) || S_ISSOCK(info.st_mode);
    if (!takesContent) {
        // An anonymous inode (an eventfd, a timer, an epoll set) has no file type of its own.
        found.noFile = placeOfDescriptor(descriptor);
        if (found.noFile.empty()) found.noFile = "no file";
    }
    return found;
}

std::optional<GivenDescriptor> given(int descriptor) {
    const GivenDescriptors &descriptors = givenDescriptors();
    if (!descriptors.noted) return lookAt(descriptor);
    const auto found = descriptors.open.find(descriptor);
    if (found == descriptors.open.end()) return std::nullopt;
    return found->second;
}

// The path by which the system knows what `path` names, its links followed
// (`flags` O_NOFOLLOW leaves a last link as it is); empty when nothing is there.
std::string placeOf(const std::string &path, int flags) {
    const int entry = ::open(path.c_str(), O_PATH | O_CLOEXEC | flags);
    if (entry < 0) return "";
    const std::string place = placeOfDescriptor(entry);
    ::close(entry);
    return place;
}

// Whether the folder, as the system names it, is the descriptor folder of
// this process or of one of its threads (/proc/<pid>/fd,
// /proc/<pid>/task/<tid>/fd): all of them list the one table of descriptors.
bool isOwnDescriptorFolder(const std::string &folder) {
    struct statfs system {};
    if (fileNameOf(folder) != "fd" || statfs(folder.c_str(), &system) != 0 || system.f_type != PROC_SUPER_MAGIC) {
        return false;
    }
    std::ifstream status(folderOf(folder) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Tgid:", 0) == 0) return std::atol(line.c_str() + 5) == static_cast<long>(getpid());
    }
    return false;
}

} // namespace

void noteGivenDescriptors() {
    GivenDescriptors &descriptors = givenDescriptors();
    // Without /proc the descriptors are looked at when asked about.
    DIR *folder = opendir("/proc/self/fd");
    if (!folder) return;
    // The listing's own descriptor is the only one opened here.
    const int own = dirfd(folder);
    while (const dirent *entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const int descriptor = std::atoi(entry->d_name);
        if (descriptor == own) continue;
        if (const std::optional<GivenDescriptor> found = lookAt(descriptor)) descriptors.open[descriptor] = *found;
    }
    closedir(folder);
    descriptors.noted = true;
}

std::optional<std::string> descriptorEntry(const std::string &path) {
    std::string current = path;
    for (int step = 0; step <= MAX_LINK_STEPS; ++step) {
        const std::string name = fileNameOf(current);
        // A path that ends in "/", "." or ".." names a folder.
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        // Opened as a path, the entry's own link not followed: the system
        // resolves its folders, "//", "." and the links among them.
        const int entry = ::open(current.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (entry < 0) {
            // A name in the descriptor folder that no descriptor has.
            const std::string folder = placeOf(folderOf(current), O_DIRECTORY);
            if (!folder.empty() && isOwnDescriptorFolder(folder)) return name;
            return std::nullopt;
        }
        struct stat info {};
        const bool isLink = fstat(entry, &info) == 0 && S_ISLNK(info.st_mode);
        const std::string place = placeOfDescriptor(entry);
        const std::string text = isLink ? linkText("", entry) : "";
        ::close(entry);
        if (!isLink || place.empty()) return std::nullopt;
        if (isOwnDescriptorFolder(folderOf(place))) return fileNameOf(place);
        // Any other link (/dev/stdout, one of the user's own) is followed, from its own folder.
        if (text.empty()) return std::nullopt;
        current = text[0] == '/' ? text : folderOf(place) + "/" + text;
    }
    return std::nullopt;
}

std::optional<int> namedDescriptor(const std::string &path) {
    const std::optional<std::string> entry = descriptorEntry(path);
    if (!entry) return std::nullopt;
    const std::string &text = *entry;
    // The system reads descriptor numbers without a sign or leading zeros; ints
    // have at most ten digits.
    if (text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    if (text.size() > 1 && text[0] == '0') return -1;
    const long long value = std::stoll(text);
    return value <= INT_MAX ? static_cast<int>(value) : -1;
}

std::string givenDescriptorProblem(int descriptor, bool opensByName) {
    const std::optional<GivenDescriptor> found = descriptor >= 0 ? given(descriptor) : std::nullopt;
    if (!found || found->accessMode == O_RDONLY) return "it is not open for writing";
    // Writing an eventfd takes eight-byte counts, and opening its link fails (ENXIO).
    if (!found->noFile.empty()) {
        return format("it holds %s, which is not a file, a pipe or a device", found->noFile.c_str());
    }
    // Opening a socket's /proc link fails (ENXIO), which a save would only meet when the run is over.
    if (opensByName && found->socket) return "it is a socket, which cannot be opened by its name";
    return "";
}

} // namespace util
