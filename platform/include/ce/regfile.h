// .reg text files: the initial content of a device image's registry, and the hive's
// export format. Reads "Windows Registry Editor Version 5.00" and "REGEDIT4" files with
// [key] and [-key] sections, "name"="text", dword:, hex:, hex(2):, hex(7): values, @ for the
// default value, ; comments and backslash continuation lines.
//
//   std::string error;
//   if (!ce::registry::ImportRegFile("sim/platform.reg", &error)) Fail(error);
//   std::string text = ce::registry::ExportRegText();
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ce::registry {

// Applies a whole file to the current hive, or nothing: a malformed file is refused with
// "FILE:LINE: what was expected" in *error.
// The file is read as a stream of at most 16 MiB (a device, a FIFO or standard input's
// "/dev/stdin" too); anything larger is refused.
bool ImportRegFile(const std::string& path, std::string* error);
// Several files as one: every one is read and parsed before any applies, and all of them
// apply in one transaction, or none.
bool ImportRegFiles(const std::vector<std::string>& paths, std::string* error);
// The same for text already in memory; `source_name` stands for the file name in errors.
bool ImportRegText(std::string_view text, const std::string& source_name, std::string* error);
// The whole current hive as a "Windows Registry Editor Version 5.00" file; importing it
// into an empty hive gives the same hive.
std::string ExportRegText();
// The same, and false with the reason in *error when the hive could not be read to the end;
// *text then stops there with a comment saying the export is incomplete.
bool ExportRegText(std::string* text, std::string* error);

}  // namespace ce::registry
