// devsim run's text picture of the dialogs on the handheld's screen.
#include "device/screen_text.h"

#include <cstdio>

#include "ce/strings.h"
#include "ce_automation/window_automation.h"
#include "cli/console.h"
#include "device/run_commands.h"

namespace devsim {
namespace {

namespace automation = ce::automation;

// Turns the dialogs that the automation layer reports into lines of text and prints them when they
// have changed. DescribeScreen asks for the dialogs afresh on each call and formats ordinary
// controls through ControlLine. ShowScreenIfChanged joins the lines and compares them with
// control.screen_shown, the only state kept between calls.
std::string Quoted(const std::u16string& text) {
    return "\"" + ce::ToUtf8(text) + "\"";
}

// A checked, disabled check box reads "[x]", its quoted caption, then "(disabled)". An up-down
// with limits 0 and 100 and buddy 12 reads "range 0..100 for 12".
std::string ControlLine(const automation::ControlInfo& c) {
    std::string state;
    if (c.kind == "radio button")
        state = std::string(c.checked ? "(*) " : "( ) ") + Quoted(c.text);
    else if (c.kind == "check box")
        state = std::string(c.checked ? "[x] " : "[ ] ") + Quoted(c.text);
    else if (c.kind == "edit")
        state = "[" + ce::ToUtf8(c.text) + "]";
    else if (c.kind == "up-down")
        state = "range " + std::to_string(c.range_min) + ".." + std::to_string(c.range_max) +
                (c.buddy_id ? " for " + std::to_string(c.buddy_id) : "");
    else
        state = Quoted(c.text);
    if (!c.enabled) state += "  (disabled)";
    char line[400];
    const std::string id = c.id == -1 ? "-" : std::to_string(c.id);
    // Cuts the line at 399 bytes if the text is longer.
    std::snprintf(line, sizeof line, "    %5s  %-19s %s", id.c_str(), c.kind.c_str(), state.c_str());
    return line;
}

}  // namespace

std::vector<std::string> DescribeScreen() {
    std::vector<std::string> lines;
    for (const automation::DialogInfo& d : automation::Dialogs()) {
        if (d.message_box) {
            std::string buttons;
            // Searches within the kind, so variants whose name contains "push button" count too.
            for (const auto& c : d.controls)
                if (c.kind.find("push button") != std::string::npos)
                    buttons += " [" + ce::ToUtf8(c.text) + "]";
            lines.push_back("message box " + Quoted(d.title) + ": " + ce::ToUtf8(d.message) +
                            buttons + "  (answer: ok)");
            continue;
        }
        lines.push_back("dialog " + Quoted(d.title) +
                        (d.enabled ? "" : " (waits for its message box)"));
        for (const auto& c : d.controls) lines.push_back(ControlLine(c));
        lines.push_back("    answer: click ID, set ID VALUE, ok (charge PERCENT fills it in)");
    }
    return lines;
}

// Compares the full text, so a changed value or checked state prints the whole screen again.
void ShowScreenIfChanged(RunControl& control) {
    const std::vector<std::string> lines = DescribeScreen();
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    if (text == control.screen_shown) return;
    if (lines.empty()) {
        // Reached only if something was shown before: with both texts empty, the comparison above
        // has already returned.
        control.console.Stamped("the dialog has closed");
    } else {
        control.console.Stamped(lines.front());
        for (size_t i = 1; i < lines.size(); ++i) control.console.Plain(lines[i]);
    }
    control.screen_shown = text;
}

}  // namespace devsim
