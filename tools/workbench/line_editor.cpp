#include "tools/workbench/line_editor.h"

#include <glib-unix.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#ifdef QV_WB_LIBEDIT
#include <editline/readline.h>
#endif

#include "base/unique.h"

namespace qv::workbench {

namespace {

// Lines as they come, from a terminal in its own line mode or from a pipe.
class PlainLines : public LineEditor {
  public:
    PlainLines(Handlers handlers, std::string prompt)
        : handlers_(std::move(handlers)), prompt_(std::move(prompt)),
          channel_(g_io_channel_unix_new(STDIN_FILENO))
    {
        // Bytes as typed: a line that is not UTF-8 is refused by the prompt.
        g_io_channel_set_encoding(channel_.get(), nullptr, nullptr);
        watch_.adopt(g_io_add_watch(channel_.get(),
                                    static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                    on_input, this));
    }

    void show_prompt() override
    {
        if (!prompt_.empty() && isatty(STDIN_FILENO)) {
            fputs(prompt_.c_str(), stdout);
            fflush(stdout);
        }
    }
    // The terminal dropped what was typed when it sent SIGINT.
    void clear_line() override
    {
        if (isatty(STDIN_FILENO))
            fputs("\n", stdout);
        show_prompt();
    }
    bool editing() const override { return false; }

  private:
    struct ChannelUnref {
        void operator()(GIOChannel *c) const { g_io_channel_unref(c); }
    };

    static gboolean on_input(GIOChannel *channel, GIOCondition, gpointer self)
    {
        // One line per dispatch: the watch fires again while the channel
        // holds more, so a line never waits behind a step that still runs.
        auto *lines = static_cast<PlainLines *>(self);
        g_autofree char *line = nullptr;
        gsize length = 0;
        const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_NORMAL && line) {
            std::string text(line, length);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            lines->handlers_.line(std::move(text));
            return G_SOURCE_CONTINUE;
        }
        if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
            lines->watch_.ended();
            lines->handlers_.end();
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    Handlers handlers_;
    std::string prompt_;
    std::unique_ptr<GIOChannel, ChannelUnref> channel_;
    SourceId watch_;
};

#ifdef QV_WB_LIBEDIT
// libedit's readline interface in its callback form: the main loop reads
// each key as it comes and the editor keeps the line and the history. Its
// own signal handling stays off: Ctrl-C is the workbench's (clear_line).
class EditedLines : public LineEditor {
  public:
    EditedLines(Handlers handlers, std::string prompt)
        : handlers_(std::move(handlers)), prompt_(std::move(prompt)), history_(history_path())
    {
        current_ = this;
        rl_catch_signals = 0;
        rl_attempted_completion_function = on_complete;
        using_history();
        stifle_history(kHistoryLines);
        if (!history_.empty())
            read_history(history_.c_str());
    }
    ~EditedLines() override
    {
        watch_.remove();
        if (installed_)
            rl_callback_handler_remove();
        current_ = nullptr;
        if (!history_.empty() && written_) {
            g_autofree char *dir = g_path_get_dirname(history_.c_str());
            if (g_mkdir_with_parents(dir, 0700) == 0)
                write_history(history_.c_str());
        }
    }

    // Standard input is read only while the prompt shows: while a step
    // runs the terminal is in its own line mode and what is typed waits
    // there. A Ctrl-D typed then is an end of input that the editor's mode
    // would turn into a NUL, after which the editor waits inside the main
    // loop for another key: it ends the session here instead.
    void show_prompt() override
    {
        if (installed_)
            return;
        if (end_of_input_typed()) {
            ended_ = true;
            handlers_.end();
            return;
        }
        installed_ = true;
        rl_callback_handler_install(prompt_.c_str(), on_line);
        if (!watch_.pending())
            watch_.adopt(g_unix_fd_add(STDIN_FILENO,
                                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       on_input, this));
    }
    void clear_line() override
    {
        if (!installed_)
            return;
        rl_replace_line("", 0);
        rl_callback_handler_remove();
        fputs("\n", stdout);
        fflush(stdout);
        rl_callback_handler_install(prompt_.c_str(), on_line);
    }
    bool editing() const override { return true; }

    void hide() override
    {
        if (!installed_ || hidden_)
            return;
        hidden_ = true;
        // Back to the prompt's first row, and everything from there cleared.
        winsize size{};
        const size_t before_cursor = prompt_.size() + static_cast<size_t>(std::max(rl_point, 0));
        const size_t rows = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                                ? before_cursor / size.ws_col
                                : 0;
        fputs("\r", stdout);
        if (rows > 0)
            fprintf(stdout, "\033[%zuA", rows);
        fputs("\033[J", stdout);
        fflush(stdout);
    }
    void show() override
    {
        if (!hidden_)
            return;
        hidden_ = false;
        if (!installed_)
            return;
        // Drawn as the editor last drew it, the cursor where it was, so that
        // the editor's idea of the screen still holds.
        const int end = rl_line_buffer ? static_cast<int>(strlen(rl_line_buffer)) : 0;
        fputs(prompt_.c_str(), stdout);
        if (end > 0)
            fputs(rl_line_buffer, stdout);
        if (rl_point >= 0 && rl_point < end)
            fprintf(stdout, "\033[%dD", end - rl_point);
        fflush(stdout);
    }

  private:
    // Tab: the candidates the prompt gives, and nothing else (no file names).
    static char **on_complete(const char *text, int start, int)
    {
        rl_attempted_completion_over = 1;
        EditedLines *lines = current_;
        if (!lines || !lines->handlers_.complete || start < 0)
            return nullptr;
        std::string before(rl_line_buffer, std::min<size_t>(static_cast<size_t>(start),
                                                             strlen(rl_line_buffer)));
        candidates_.clear();
        for (std::string &c : lines->handlers_.complete(before))
            if (g_str_has_prefix(c.c_str(), text))
                candidates_.push_back(std::move(c));
        if (candidates_.empty())
            return nullptr;
        return rl_completion_matches(text, next_candidate);
    }
    // The editor's generator: each candidate once, in memory the editor frees.
    static char *next_candidate(const char *, int state)
    {
        static size_t next = 0;
        if (state == 0)
            next = 0;
        return next < candidates_.size() ? strdup(candidates_[next++].c_str()) : nullptr;
    }
    static std::vector<std::string> candidates_;

    // In the terminal's line mode: input is ready but holds no byte, so a
    // read returns at once, taking the end of input.
    static bool end_of_input_typed()
    {
        pollfd p = {STDIN_FILENO, POLLIN, 0};
        int bytes = 0;
        if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN) ||
            ioctl(STDIN_FILENO, FIONREAD, &bytes) != 0 || bytes != 0)
            return false;
        char byte;
        return read(STDIN_FILENO, &byte, 1) == 0;
    }

    static gboolean on_input(gint, GIOCondition, gpointer self)
    {
        auto *lines = static_cast<EditedLines *>(self);
        rl_callback_read_char();
        if (current_ != lines) // the line's handler ended the editor
            return G_SOURCE_REMOVE;
        // A step runs (or the session ended): nothing is read until the
        // prompt shows again.
        if (lines->ended_ || !lines->installed_) {
            lines->watch_.ended();
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    static void on_line(char *line)
    {
        EditedLines *lines = current_;
        if (!lines) {
            free(line);
            return;
        }
        // The prompt comes back when the next line is wanted.
        rl_callback_handler_remove();
        lines->installed_ = false;
        if (!line) {
            fputs("\n", stdout);
            lines->ended_ = true;
            lines->handlers_.end();
            return;
        }
        std::string text = line;
        if (!text.empty()) {
            add_history(line);
            lines->written_ = true;
        }
        free(line); // the editor's, from malloc
        lines->handlers_.line(std::move(text));
    }

    // The lines of earlier sessions: $XDG_STATE_HOME/quorvale-workbench/history.
    static std::string history_path()
    {
        const char *state = g_get_user_state_dir();
        if (!state || !*state)
            return "";
        g_autofree char *path = g_build_filename(state, "quorvale-workbench", "history", nullptr);
        return path;
    }
    static constexpr int kHistoryLines = 500;

    static EditedLines *current_;
    Handlers handlers_;
    std::string prompt_;
    std::string history_;
    bool written_ = false;
    SourceId watch_;
    bool installed_ = false;
    bool hidden_ = false;
    bool ended_ = false;
};

EditedLines *EditedLines::current_ = nullptr;
std::vector<std::string> EditedLines::candidates_;
#endif

} // namespace

std::unique_ptr<LineEditor> LineEditor::open(Handlers handlers, bool editing,
                                             const std::string &prompt)
{
#ifdef QV_WB_LIBEDIT
    if (editing && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
        return std::make_unique<EditedLines>(std::move(handlers), prompt);
#else
    (void)editing;
#endif
    return std::make_unique<PlainLines>(std::move(handlers), prompt);
}

const char *line_editing_library()
{
#ifdef QV_WB_LIBEDIT
    return "libedit";
#else
    return "none";
#endif
}

} // namespace qv::workbench
