// Every test program captures the talk microphone from the generated signal, whatever audio input
// the machine has: the simulated world takes its microphone choice from this variable when its
// world file does not name one, at every load and reset.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool g_generatedMicrophone = setenv("TAVRO_SIM_MICROPHONE", "generated", 1) == 0;

}  // namespace
