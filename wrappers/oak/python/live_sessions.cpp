#include "wrappers/oak/python/live_sessions.hpp"

#include <mutex>
#include <optional>
#include <set>

#include <pybind11/pybind11.h>

namespace binding {

namespace py = pybind11;
using vexolan::daiPlugin::Session;

namespace {

class LiveSessions {
public:
    void add(Session *session) {
        std::lock_guard<std::mutex> lock(mutex);
        sessions.insert(session);
    }

    void remove(Session *session) {
        // The lock may be held by closeAll while it joins a reader thread that
        // needs the GIL: wait for it without the GIL.
        std::optional<py::gil_scoped_release> release;
        if (PyGILState_Check()) release.emplace();
        std::lock_guard<std::mutex> lock(mutex);
        sessions.erase(session);
    }

    // Holds the lock while closing, so that no session is deleted meanwhile.
    void closeAll() {
        std::lock_guard<std::mutex> lock(mutex);
        for (Session *session : sessions) session->close();
    }

private:
    std::mutex mutex;
    std::set<Session *> sessions;
};

LiveSessions &liveSessions() {
    // Never destroyed: the exit hook may run after static destruction has begun.
    static auto *sessions = new LiveSessions();
    return *sessions;
}

} // namespace

void SessionDeleter::operator()(Session *session) const {
    liveSessions().remove(session);
    delete session;
}

SessionHolder holdSession(std::unique_ptr<Session> session) {
    SessionHolder held(session.release());
    if (held) liveSessions().add(held.get());
    return held;
}

void closeLiveSessions() { liveSessions().closeAll(); }

} // namespace binding
