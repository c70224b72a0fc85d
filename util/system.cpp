#include "util/system.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "util/error.hpp"
#include "util/file_output.hpp"
#include "util/process.hpp"

namespace util {
namespace {

// The commands whose check gave exit status 0, with the search path they were found on.
struct AnsweredCommands {
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> keys;
};

} // namespace

bool isDirectory(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool makeDirectories(const std::string &path) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno == ENOENT) {
        std::size_t separator = path.rfind('/');
        if (separator == std::string::npos) separator = path.rfind('\\');
        if (separator == std::string::npos) return false;
        if (!makeDirectories(path.substr(0, separator))) return false;
        // A trailing separator makes the parent the directory itself: it exists by now.
        return ::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && isDirectory(path));
    }
    if (errno == EEXIST) return isDirectory(path);
    return false;
}

namespace {

// Whether a failed look at a path means that the name leads to nothing: no
// such entry, or a folder on the way that is a file.
bool leadsToNothing(int error) { return error == ENOENT || error == ENOTDIR; }

// Why a path could not be looked at, for a failure that is no absence.
std::string lookProblem(int error) {
    switch (error) {
    case ELOOP:
        return linkLoopReason();
    case ENAMETOOLONG:
        return "a name on its way is longer than this system allows (" + systemErrorText(error) + ")";
    case EACCES:
        return "a folder on its way may not be searched (" + systemErrorText(error) + ")";
    default:
        return "it cannot be looked at (" + systemErrorText(error) + ")";
    }
}

} // namespace

bool fileExists(const std::string &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return true;
    // Only a name that leads to nothing is missing. A link in a loop, a name
    // too long or a folder that may not be searched hide what is there: its
    // reader refuses it by name, where a run that took it for missing would go
    // on without it (the defaults for a settings file) and say nothing. So
    // does a link to nothing.
    if (!leadsToNothing(errno)) return true;
    return ::lstat(path.c_str(), &status) == 0;
}

std::string inputFileProblem(const std::string &path) {
    struct stat status {};
    // stat follows links: a link to a file is read as the file.
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        if (!leadsToNothing(error)) return lookProblem(error);
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return "";
        const std::string target = linkText(path);
        if (target.empty()) return "it is a link to nothing";
        return "it is a link to " + target + ", where there is nothing";
    }
    if (S_ISREG(status.st_mode)) return "";
    const std::string only = ", and only a file can be read here";
    if (S_ISDIR(status.st_mode)) return "it is a folder" + only;
    if (S_ISFIFO(status.st_mode)) {
        return "it is a FIFO" + only + ": a FIFO waits for a writer, and what it gives can be read only once";
    }
    if (S_ISSOCK(status.st_mode)) return "it is a socket" + only;
    if (S_ISCHR(status.st_mode)) return "it is a character device" + only;
    if (S_ISBLK(status.st_mode)) return "it is a block device" + only;
    return "it is no file" + only;
}

std::string inputFolderProblem(const std::string &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (!leadsToNothing(errno)) return "";
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return "";
        const std::string target = linkText(path);
        if (target.empty()) return "is a link to nothing";
        return "is a link to " + target + ", where there is nothing";
    }
    if (S_ISDIR(status.st_mode)) return "";
    if (S_ISREG(status.st_mode)) return "is a file, not a folder";
    if (S_ISFIFO(status.st_mode)) return "is a FIFO, not a folder";
    if (S_ISSOCK(status.st_mode)) return "is a socket, not a folder";
    if (S_ISCHR(status.st_mode)) return "is a character device, not a folder";
    if (S_ISBLK(status.st_mode)) return "is a block device, not a folder";
    return "is no folder";
}

void refuseNonFileInput(const std::string &path) {
    const std::string problem = inputFileProblem(path);
    if (!problem.empty()) throw std::runtime_error("Could not read " + path + ": " + problem + ".");
}

std::string readFile(const std::string &path) {
    refuseNonFileInput(path);
    std::ifstream stream(path);
    if (!stream.is_open()) {
        const int error = errno;
        // A file that is there but does not open (no permission) is no missing file.
        if (!fileExists(path)) return "";
        throw std::runtime_error("Could not read " + path + ": " + std::strerror(error) + ".");
    }
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::string removeTrailingSlash(const std::string &path) {
    if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

std::string joinPath(const std::string &a, const std::string &b) { return removeTrailingSlash(a) + "/" + b; }

std::string folderOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string linkText(const std::string &path, int at) {
    char text[PATH_MAX];
    const ssize_t length = ::readlinkat(at, path.c_str(), text, sizeof(text));
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(text)) return "";
    return std::string(text, static_cast<std::size_t>(length));
}

std::string findFileUpwards(const std::string &path, unsigned maxLevels) {
    if (fileExists(path)) return path;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || maxLevels == 0) return "";
    const std::string name = path.substr(slash + 1);
    std::string dir = path.substr(0, slash);
    for (unsigned level = 0; level < maxLevels; ++level) {
        const std::size_t parent = dir.rfind('/');
        if (parent == std::string::npos) return fileExists(name) ? name : "";
        dir = dir.substr(0, parent);
        const std::string candidate = dir + "/" + name;
        if (fileExists(candidate)) return candidate;
    }
    return "";
}

bool commandExists(const std::string &command) {
    // A program that answered once is taken to stay: asking again costs each
    // camera of a recording the program's start-up, which can take seconds.
    // Never destroyed, so that a thread still checking at exit finds it whole.
    static auto *answered = new AnsweredCommands();
    // A name without a folder is looked for on the search path of the moment.
    const char *searchPath = std::getenv("PATH");
    const auto key = std::make_pair(std::string(searchPath ? searchPath : ""), command);
    {
        std::lock_guard<std::mutex> lock(answered->mutex);
        if (answered->keys.count(key) > 0) return true;
    }
    // Started directly, never through a shell, so the command text cannot run
    // anything else, and in a process group of its own, so that a terminal's
    // Ctrl-C, meant for the caller, does not end the check midway.
    std::unique_ptr<ChildProcess> process = ChildProcess::start({command, "-version"});
    if (!process) return false;
    std::string version;
    // Cut short by a request to stop: it started, so it is there.
    if (!process->readAllUnlessStopped(version)) return true;
    if (process->wait() == 0) {
        std::lock_guard<std::mutex> lock(answered->mutex);
        answered->keys.insert(key);
        return true;
    }
    // A signal from elsewhere tells nothing of whether the program is there;
    // such an answer, as one cut short, is not kept, so a later check asks again.
    return process->endingSignal() != 0;
}

void split(const std::string &text, std::vector<std::string> &out, char delimiter) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) out.push_back(piece);
}

std::string toUpper(const std::string &text) {
    std::string result = text;
    for (char &c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

int positiveModulo(int a, int b) {
    const int r = a % b;
    return r < 0 ? r + b : r;
}

void setThreadName(const std::string &name) {
    // The kernel keeps at most 15 bytes plus the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

namespace {

long coreCount() { return ::sysconf(_SC_NPROCESSORS_CONF); }

// Whether a thread can be bound to the core: one of this machine's, within what a CPU set holds.
bool isBindableCore(long core) { return core >= 0 && core < coreCount() && core < CPU_SETSIZE; }

} // namespace

void setCpuAffinity(const std::string &cpuList) {
    std::vector<std::string> pieces;
    split(cpuList, pieces, ',');
    std::vector<int> cores;
    for (const std::string &piece : pieces) cores.push_back(util::stoi(piece));
    if (cores.empty()) return;

    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores) {
        if (!isBindableCore(core)) {
            throw std::invalid_argument("CPU core " + std::to_string(core) + " does not exist (this machine has " +
                                        std::to_string(coreCount()) + " cores)");
        }
        CPU_SET(core, &set);
    }
    const int result = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (result != 0) {
        throw std::runtime_error("cannot bind the thread to CPU cores " + cpuList + ": error " +
                                 std::to_string(result));
    }
}

std::string coreListProblem(const std::string &cpuList) {
    if (cpuList.empty()) return "";
    std::vector<std::string> pieces;
    split(cpuList, pieces, ',');
    for (const std::string &piece : pieces) {
        const char *begin = piece.c_str();
        char *end = nullptr;
        errno = 0;
        const long core = std::strtol(begin, &end, 10);
        // Trailing blanks are let through, as the binding itself reads the number.
        const bool whole = end != begin && piece.find_first_not_of(" \t", static_cast<std::size_t>(end - begin)) ==
                                               std::string::npos;
        if (!whole || errno == ERANGE || !isBindableCore(core)) {
            return cpuList + " is out of range; it takes processor core numbers from 0 to " +
                   std::to_string(coreCount() - 1) + ", separated by commas";
        }
    }
    return "";
}

} // namespace util
