#ifndef VEXOLAN_PYTHON_LIVE_SESSIONS_HPP
#define VEXOLAN_PYTHON_LIVE_SESSIONS_HPP

// Device sessions that Python holds. Their reader threads take the GIL for every
// pass, so interpreter exit closes the sessions still open before the interpreter
// goes away, as it closes live replays.

#include <memory>

#include "wrappers/oak/src/session.hpp"

namespace binding {

// Forgets the session, then deletes it (its destructor closes it when still open).
struct SessionDeleter {
    void operator()(vexolan::daiPlugin::Session *session) const;
};

// The holder of the Python class Session: the Python object is the only owner.
using SessionHolder = std::unique_ptr<vexolan::daiPlugin::Session, SessionDeleter>;

// Takes over a new session and remembers it until it is deleted.
SessionHolder holdSession(std::unique_ptr<vexolan::daiPlugin::Session> session);

// Closes every session still held; called with the GIL held, which each close
// lets go of while it joins and destroys.
void closeLiveSessions();

} // namespace binding

#endif
