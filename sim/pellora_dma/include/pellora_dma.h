// Pellora_DMA: the board maker's library for the PXA27x DMA controller. A driver links
// against it by name (Pellora_DMA.so, as it imports Pellora_DMA.dll on the device) and
// uses five calls:
//
//   HANDLE dmac = GdeDmacInit();                        // once; 0 on failure
//   DWORD channel = 255;
//   if (GdeDmacAllocChannel(&channel, 0) != PELLORA_DMA_OK) ...;   // priority 0: highest
//   // The library made the auto-reset event "DMA_CHANNEL_<channel>" (decimal, as with
//   // the format "DMA_CHANNEL_%d"); the driver creates (opens) it by that name.
//   HANDLE done = CreateEventW(nullptr, FALSE, FALSE, u"DMA_CHANNEL_0");
//   // Descriptors in common-buffer memory (HalAllocateCommonBuffer), 16-byte aligned:
//   // next descriptor, source, target, command (DCMD), as the PXA27x fetches them.
//   XllpDmacCfgChannelDescTransfer(dmac, first_descriptor_physical, channel, 12);
//   XllpDmacStartTransfer(dmac, channel);
//   WaitForSingleObject(done, INFINITE);               // one signal per finished descriptor
//   XllpDmacStopTransfer(dmac, channel);
//
// GdeDmacInit maps the controller's registers (MmMapIoSpace, physical 0x40000000), binds
// the controller's system interrupt to an event of its own (InterruptInitialize) and
// starts the library's interrupt thread. That thread, and only it, signals the channel
// events: on each interrupt it reads DINT, acknowledges each channel's interrupt bits in
// its DCSR (leaving RUN as it is), sets "DMA_CHANNEL_<n>" once for a channel whose end
// interrupt was set (DCMD bit 21 asks for it), then calls InterruptDone. An end that comes
// while the driver has not yet taken the previous signal is merged into it, as with any
// auto-reset event. Bus errors stop the channel and signal nothing.
//
// XllpDmacCfgChannelDescTransfer stops the channel, maps the request line to it (DRCMR),
// clears its interrupt bits and loads the first descriptor's address into DDADR; the
// channel starts at XllpDmacStartTransfer, which sets RUN, and stops at
// XllpDmacStopTransfer, which clears RUN and waits for the stop state. Every call returns
// PELLORA_DMA_OK (0) or one of the codes below; the library never throws. GdeDmacInit
// called again returns the same handle while the controller answers.
#pragma once

#include "ce/types.h"

constexpr DWORD PELLORA_DMA_OK = 0;
constexpr DWORD PELLORA_DMA_INVALID_ARGUMENT = 1;  // a null pointer, a bad channel or request
constexpr DWORD PELLORA_DMA_INVALID_HANDLE = 2;    // not a handle from GdeDmacInit
constexpr DWORD PELLORA_DMA_NO_CHANNEL = 3;        // every channel is taken
constexpr DWORD PELLORA_DMA_NOT_INITIALISED = 4;   // GdeDmacInit has not succeeded
constexpr DWORD PELLORA_DMA_NO_RESOURCES = 5;      // the channel's event cannot be made
constexpr DWORD PELLORA_DMA_TIMEOUT = 6;           // the channel did not reach its stop state

// Channel priorities: 0 (channels 0-3, 16-19) to 3 (12-15, 28-31); a channel of a lower
// priority is taken when every one of the asked priority is in use.
constexpr DWORD PELLORA_DMA_PRIORITIES = 4;

CE_EXPORT HANDLE GdeDmacInit();
CE_EXPORT DWORD GdeDmacAllocChannel(DWORD* channel, DWORD priority);
CE_EXPORT DWORD XllpDmacCfgChannelDescTransfer(HANDLE dmac, DWORD first_descriptor,
                                               DWORD channel, DWORD request);
CE_EXPORT DWORD XllpDmacStartTransfer(HANDLE dmac, DWORD channel);
CE_EXPORT DWORD XllpDmacStopTransfer(HANDLE dmac, DWORD channel);
