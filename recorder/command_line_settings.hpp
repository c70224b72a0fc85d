#ifndef VEXOLAN_RECORDER_COMMAND_LINE_SETTINGS_HPP
#define VEXOLAN_RECORDER_COMMAND_LINE_SETTINGS_HPP

#include <string>

namespace recorder {

// The engine settings among command-line arguments (-key=value, argv[0] being
// the program), as YAML lines to append to a recording's vio_config.yaml, so
// that the recording replays under the settings its run used. Arguments that
// no engine key takes (the program's own options) are left out. Every value is
// written so that the YAML reading gives what the argument gave: a quoted
// scalar, a sequence of quoted scalars for list settings ("1,2" becomes
// ["1", "2"]), and true for a switch given without a value. Empty when no
// argument is an engine setting.
std::string engineSettingsYaml(int argc, char **argv);

} // namespace recorder

#endif
