// Lines typed at the prompt, read from standard input as a source of the
// main loop. On a terminal, and when the build found libedit, the line can
// be edited and earlier lines recalled (Up, Down), those of earlier
// sessions too ($XDG_STATE_HOME/quorvale-workbench/history); otherwise lines
// are read as they come, a pipe included.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::workbench {

class LineEditor {
  public:
    struct Handlers {
        std::function<void(std::string)> line; // a line, without its newline
        std::function<void()> end;             // the end of input (Ctrl-D)
        // Tab: the words that may stand where word begins, after before
        // (the line up to it); nothing completes file names.
        std::function<std::vector<std::string>(const std::string &before)> complete;
    };

    // With editing when standard input and output are a terminal and
    // editing is wanted. prompt: what the editor shows ("> ").
    static std::unique_ptr<LineEditor> open(Handlers handlers, bool editing,
                                            const std::string &prompt);
    virtual ~LineEditor() = default;

    // Waiting for a line: shows the prompt (again).
    virtual void show_prompt() = 0;
    // Ctrl-C: the line typed so far is dropped, and the prompt shown anew.
    virtual void clear_line() = 0;
    // Whether lines can be edited here.
    virtual bool editing() const = 0;
    // Around a line printed while the prompt shows: the prompt and what is
    // typed leave the screen, and come back below the line.
    virtual void hide() {}
    virtual void show() {}
};

// "libedit" when the build has line editing, else "none".
const char *line_editing_library();

} // namespace qv::workbench
