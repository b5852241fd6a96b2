// The simulator program's control language: one command per line, one reply line each ("ok ..."
// or "error ..."). Anything malformed gets an error reply; nothing a client sends can stop the
// simulator except "quit".
//
//   plug MODEL [ADDRESS [SERIAL]]     models: camera tap unknown-product other-interface
//                                     no-in-endpoint clear-halt-fails memory-stick; ADDRESS 0
//                                     (or none) picks a free one
//   unplug ADDRESS | list | handles ADDRESS | transfers ADDRESS | packets ADDRESS
//   received ADDRESS                  what the host sent, a word per packet in order
//                                     (volume=N, time=N, query=N, command=N, pair, ptz, ...)
//   event ADDRESS CODE | temperature ADDRESS VALUE     unsolicited packets from the device
//   raw ADDRESS HEX                   one IN transfer with exactly these bytes
//   silent ADDRESS on|off             OUT transfers left pending (the host's writes time out)
//   stall ADDRESS ENDPOINT            ENDPOINT in hexadecimal, e.g. 81
//   drop-off ADDRESS COUNT            the device vanishes after COUNT more OUT transfers
//   short-out ADDRESS NTH BYTES       the NTH OUT transfer from now takes only BYTES
//   timeout-out ADDRESS NTH           the NTH OUT transfer from now is never completed
//   answer ADDRESS normal|silent|garbage|wrong|late MS    how the camera answers requests
//   set ADDRESS KEY VALUE...          a stored setting the camera answers with: name, serial,
//                                     device-id, product, firmware, log-file TEXT; temperature,
//                                     work-mode, hdr, auto-upgrade, dont-remind, pair-result,
//                                     log-chunk N; restore-result 0|1; ptz ZOOM PAN TILT;
//                                     ota-start accept|busy|silent; ota-verdict check|1004|silent;
//                                     ota-event-chunk N; ota-event CODE (firmware update)
//   settings ADDRESS                  the camera's settings as KEY=VALUE words
//   ota ADDRESS                       what the camera received of a firmware update
//   pid | spawn | status PID | quit   the program under the simulator (see camera_sim_main.cc)
#ifndef TESTING_CAMERA_SIM_CONTROL_COMMANDS_H_
#define TESTING_CAMERA_SIM_CONTROL_COMMANDS_H_

#include <sys/types.h>

#include <functional>
#include <string>

#include "camera_sim.h"

namespace camera_sim {

class ControlCommands {
 public:
  // What the program around the simulator offers to the commands.
  struct Program {
    std::function<pid_t()> pid;                // the first instance, 0 when none runs
    std::function<pid_t()> spawn;              // one more instance; -1 on failure
    std::function<std::string(pid_t)> status;  // "running", "exited N", "killed N" or ""
    std::function<void()> quit;
  };

  ControlCommands(Simulator* simulator, Program program);

  std::string Execute(const std::string& line);

 private:
  std::string Plug(const std::string& name, int address, const std::string& serial);
  std::string DeviceCommand(const std::string& command, SimDevice& device,
                            const std::vector<std::string>& args);
  std::string Set(SimDevice& device, const std::vector<std::string>& args);

  Simulator* simulator_;
  Program program_;
};

}  // namespace camera_sim

#endif  // TESTING_CAMERA_SIM_CONTROL_COMMANDS_H_
