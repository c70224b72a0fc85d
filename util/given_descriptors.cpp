#include "util/given_descriptors.hpp"

#include <climits>
#include <cstdlib>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace util {
namespace {

// How a descriptor was open when the process started.
struct GivenDescriptor {
    int accessMode = O_RDONLY;
    bool socket = false;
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

// What the descriptor holds now; nothing when it is not open.
std::optional<GivenDescriptor> lookAt(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL);
    struct stat info {};
    if (flags < 0 || fstat(descriptor, &info) != 0) return std::nullopt;
    return GivenDescriptor{flags & O_ACCMODE, S_ISSOCK(info.st_mode)};
}

std::optional<GivenDescriptor> given(int descriptor) {
    const GivenDescriptors &descriptors = givenDescriptors();
    if (!descriptors.noted) return lookAt(descriptor);
    const auto found = descriptors.open.find(descriptor);
    if (found == descriptors.open.end()) return std::nullopt;
    return found->second;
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

std::optional<int> namedDescriptor(const std::string &path) {
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string text = path.substr(prefix.size());
        // "/dev/fd/" is the folder itself.
        if (text.empty() || text.find('/') != std::string::npos) return std::nullopt;
        // Descriptors are ints: ten digits may still be one.
        if (text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
        const long long value = std::stoll(text);
        return value <= INT_MAX ? static_cast<int>(value) : -1;
    }
    return std::nullopt;
}

std::string givenDescriptorProblem(int descriptor, bool opensByName) {
    const std::optional<GivenDescriptor> found = descriptor >= 0 ? given(descriptor) : std::nullopt;
    if (!found || found->accessMode == O_RDONLY) return "it is not open for writing";
    // Opening a socket's /proc link fails (ENXIO), which a save would only meet when the run is over.
    if (opensByName && found->socket) return "it is a socket, which cannot be opened by its name";
    return "";
}

} // namespace util
