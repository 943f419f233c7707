// The library's two exports, by their undecorated names.
#include <cstdint>

#include "LfoModule.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// These arrays have static storage, so their addresses stay valid for as long as the library is
// loaded, well past the call that hands them out.
const char MODULE_NAME[] = "Undulo";
const char MODULE_ID[] = "ZEM Undulo";
const char ABOUT_TEXT[] =
    "Undulo v.1.0 \n"
    "Written from scratch by the Undulo developers \n"
    "\n"
    "See also SynthEdit's Oscillator module \n"
    "\n"
    "Generates LFO using choice of waveforms. FREQ input may \n"
    "itself be modulated by (eg) another Undulo without zippering \n"
    "problems. Likewise for PHASE input. You can make a FM or PM \n"
    "synth by applying frequency (eg from MIDItoCV) to an Undulo \n"
    "and a multiple of this frequency to another Undulo which \n"
    "itself modulates the FREQ or PHASE input of the first. \n"
    "OK, it's not really a L(low) F(requency) O(scillator) then... \n"
    "\n"
    "For a tremolo effect, set the OFFSET to 1, DEPTH to 1, \n"
    "FREQ in the 0.1 to 10 Hz range, and apply the Undulo to \n"
    "the gain of an audio signal, OR, simply apply the audio \n"
    "signal to the Undulo's optional IN pin. \n"
    "\n"
    "For a stereo chorus/flanger, use two Undulo filters on two \n"
    "delay filters, with OFFSET=delay, DEPTH=delay variation. Adjust \n"
    "the PHASE of the Undulo's differently so each Undulo is \n"
    "at a different point in the LFO and mix the delay outputs \n"
    "in with the signal to obtain L and R stereo outputs. \n";

} // namespace

extern "C" {

// Answers 1 only for index 0 with a record to fill, the one module described here; makeModule
// accepts the same index, so the two checks must change together.
SE2_EXPORT SE2_HOST_ENTRY int32_t SE2_CALL getModuleProperties(int32_t index,
                                                               se2::ModuleInfo *info)
{
    if (info == nullptr)
        return 0;
    // Written before the index is checked: a call with index 1 answers 0 yet still leaves the
    // interface version in the record, with the three texts untouched.
    info->interface_version = se2::SE2_INTERFACE_VERSION;
    if (index != 0)
        return 0;
    info->name = MODULE_NAME;
    info->unique_id = MODULE_ID;
    info->about_text = ABOUT_TEXT;
    return 1;
}

SE2_EXPORT SE2_HOST_ENTRY se2::HostModuleRecord *SE2_CALL
makeModule(int32_t index, int32_t type, se2::SE2HostCallback callback, void *host_handle)
{
    // Both numbers must match: index 0 with type 0 yields null, just as index 1 with type 1 does,
    // and no module is constructed.
    if (index != 0 || type != 1)
        return nullptr;
    // Construction only passes the callback and handle to the base class; the sine table is not
    // acquired until Open.
    return se2::MakeModuleRecord<lfo::LfoModule>(callback, host_handle);
}

#if defined(_WIN32)
// Loading and unloading need nothing.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

} // extern "C"
