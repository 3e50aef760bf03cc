// The front panel's page, built into devsim (tools/devsim/panel): each file with the path
// it is served at and its content type.
//
//   for (size_t i = 0; i < devsim::kPanelFileCount; ++i)
//       if (path == devsim::kPanelFiles[i].path) Serve(devsim::kPanelFiles[i]);
#pragma once

#include <cstddef>

namespace devsim {

struct PanelFile {
    const char* path;  // "/", "/panel.js", "/vendor/uPlot.iife.min.js"
    const char* type;  // "text/html", "text/javascript", "text/css"
    const unsigned char* data;
    size_t size;
};

extern const PanelFile kPanelFiles[];
extern const size_t kPanelFileCount;

}  // namespace devsim
