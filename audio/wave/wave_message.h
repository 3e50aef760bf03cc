// The wave messages of SonicBay: one message per IOCTL_WAV_MESSAGE, decoded under the
// device lock and routed to the output device or one of its open streams.
//
//   // in WAV_IOControl, for IOCTL_WAV_MESSAGE:
//   return DispatchWaveMessage(reinterpret_cast<PMMDRV_MESSAGE_PARAMS>(in_buffer),
//                              reinterpret_cast<PDWORD>(out_buffer));
#pragma once

#include "ce/mmsystem.h"
#include "ce/types.h"

namespace sonicbay {

// Carries out the message in the caller's record and writes its result code to the
// caller's result location (when that is not null). Clears the last error first. Returns
// TRUE, also for a refused message; FALSE with last error E_FAIL when the record, the
// result location or a record the message names could not be read or written, in which
// case the device lock is not held and nothing already queued is lost. While the
// hardware is powered down the message is dropped: TRUE, no result.
BOOL DispatchWaveMessage(PMMDRV_MESSAGE_PARAMS caller_record, PDWORD caller_result);

}  // namespace sonicbay
