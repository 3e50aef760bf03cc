// The driver-wide state that the hardware half and the stream half share (declared in
// audio/hardware/audio_hardware.h). It lives in the stream half's library, which both the
// driver and the stream half's tests (over their stand-in hardware half) link.
#include <atomic>

#include "audio/hardware/audio_hardware.h"
#include "ce/shared_word.h"

namespace sonicbay {

AudioHardware* Hardware = nullptr;
ce::SharedWord<DWORD> OutputRate{0};
ce::SharedWord<DWORD> RateReciprocal{0};
ce::SharedWord<LONG> AmpOn{0};
ce::SharedWord<LONG> VolumeMuted{0};
ce::SharedWord<LONG> PreparedHeaderCount{0};
ce::SharedWord<LONG> OpenStreamCount{0};

}  // namespace sonicbay
