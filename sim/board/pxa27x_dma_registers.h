// The PXA27x DMA controller's registers and bits (developer's manual, "DMA Controller"),
// as the controller model answers them and the board's DMA library programs them.
//
//   WRITE_REGISTER_ULONG(dma + sim::pxa27x::dma::DcsrOffset(channel) / 4,
//                        sim::pxa27x::dma::kDcsrRun);
#pragma once

#include <cstdint>

namespace sim::pxa27x::dma {
constexpr uint32_t kDCSR0 = 0x000;  // channel control and status, 4 bytes a channel
constexpr uint32_t kDALGN = 0x0A0;
constexpr uint32_t kDPCSR = 0x0A4;
constexpr uint32_t kDRQSR0 = 0x0E0;
constexpr uint32_t kDINT = 0x0F0;     // channel n has an interrupt: bit n
constexpr uint32_t kDRCMR0 = 0x100;   // request-to-channel map, requests 0-63
constexpr uint32_t kDRCMR64 = 0x1100; // requests 64-74
constexpr uint32_t kDDADR0 = 0x200;   // descriptor registers, 16 bytes a channel
constexpr uint32_t kDSADR0 = 0x204;
constexpr uint32_t kDTADR0 = 0x208;
constexpr uint32_t kDCMD0 = 0x20C;
constexpr uint32_t kChannelStride = 16;
constexpr uint32_t kBlockBytes = 0x1130;
constexpr unsigned kChannels = 32;
constexpr unsigned kRequests = 75;

constexpr uint32_t kDcsrRun = 1u << 31;
constexpr uint32_t kDcsrNoDescFetch = 1u << 30;
constexpr uint32_t kDcsrStopIrqEn = 1u << 29;
constexpr uint32_t kDcsrEorIrqEn = 1u << 28;
constexpr uint32_t kDcsrEorJumpEn = 1u << 27;
constexpr uint32_t kDcsrEorStopEn = 1u << 26;
constexpr uint32_t kDcsrRasIrqEn = 1u << 23;
constexpr uint32_t kDcsrMaskRun = 1u << 22;  // this write leaves RUN as it is
constexpr uint32_t kDcsrEorInt = 1u << 9;
constexpr uint32_t kDcsrRasInt = 1u << 4;
constexpr uint32_t kDcsrStopState = 1u << 3;  // read only: the channel is stopped
constexpr uint32_t kDcsrEndInt = 1u << 2;
constexpr uint32_t kDcsrStartInt = 1u << 1;
constexpr uint32_t kDcsrBusErrInt = 1u << 0;
constexpr uint32_t kDcsrClearOnWrite =
    kDcsrBusErrInt | kDcsrStartInt | kDcsrEndInt | kDcsrRasInt | kDcsrEorInt;
constexpr uint32_t kDcsrControl = kDcsrNoDescFetch | kDcsrStopIrqEn | kDcsrEorIrqEn |
                                  kDcsrEorJumpEn | kDcsrEorStopEn | kDcsrRasIrqEn;

constexpr uint32_t kDrcmrMapValid = 1u << 7;
constexpr uint32_t kDrcmrChannel = 0x1F;

constexpr uint32_t kDdadrStop = 1u << 0;  // the chain ends after this descriptor
constexpr uint32_t kDescriptorAlign = 16;

constexpr uint32_t kDcmdIncSource = 1u << 31;
constexpr uint32_t kDcmdIncTarget = 1u << 30;
constexpr uint32_t kDcmdFlowSource = 1u << 29;
constexpr uint32_t kDcmdFlowTarget = 1u << 28;
constexpr uint32_t kDcmdStartIrqEn = 1u << 22;
constexpr uint32_t kDcmdEndIrqEn = 1u << 21;
constexpr unsigned kDcmdSizeShift = 16;   // burst: 1 = 8, 2 = 16, 3 = 32 bytes
constexpr unsigned kDcmdWidthShift = 14;  // width: 1 = 1, 2 = 2, 3 = 4 bytes
constexpr uint32_t kDcmdLength = 0x1FFF;

constexpr unsigned kRequestAc97PcmOut = 12;
constexpr uint32_t kAc97PcdrPhysical = 0x40500040;
}  // namespace sim::pxa27x::dma

namespace sim::pxa27x::dma {
constexpr uint32_t DcsrOffset(unsigned channel) {
    return kDCSR0 + 4 * channel;
}
constexpr uint32_t DdadrOffset(unsigned channel) {
    return kDDADR0 + kChannelStride * channel;
}
constexpr uint32_t DrcmrOffset(unsigned request) {
    return request < 64 ? kDRCMR0 + 4 * request : kDRCMR64 + 4 * (request - 64);
}
}  // namespace sim::pxa27x::dma
