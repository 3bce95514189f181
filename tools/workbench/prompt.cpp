#include "tools/workbench/prompt.h"

#include <unistd.h>

namespace qv::workbench {

namespace {

std::string help_text()
{
    std::string text = "[ACTION] STEP [=> [COMMAND] ok | [COMMAND] error [CODE] [TEXT]]";
    for (const auto &[synopsis, meaning] : step_usage())
        text += "\n  " + synopsis + std::string(synopsis.size() < 22 ? 22 - synopsis.size() : 1, ' ') +
                meaning;
    text += "\n  actions               the actions of the file\n  quit                  end the run";
    return text;
}

} // namespace

PromptSource::PromptSource(std::vector<Action *> actions, Output &out)
    : actions_(std::move(actions)), out_(out), channel_(g_io_channel_unix_new(STDIN_FILENO))
{
    // Bytes as typed: a line that is not UTF-8 is refused by interpret().
    g_io_channel_set_encoding(channel_, nullptr, nullptr);
    watch_.adopt(g_io_add_watch(channel_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                on_input, this));
    out_.note("prompt", "type a step (help lists them); the end of input ends the run");
}

PromptSource::~PromptSource()
{
    watch_.remove();
    g_io_channel_unref(channel_);
}

void PromptSource::request(std::function<void(std::optional<RunItem>)> deliver)
{
    waiting_ = std::move(deliver);
    serve();
}

void PromptSource::serve()
{
    while (waiting_) {
        if (lines_.empty()) {
            if (ended_) {
                auto deliver = std::move(waiting_);
                waiting_ = nullptr;
                deliver(std::nullopt);
                return;
            }
            if (isatty(STDIN_FILENO))
                out_.prompt();
            return;
        }
        const std::string line = std::move(lines_.front());
        lines_.pop_front();
        std::string message;
        bool quit = false;
        std::optional<RunItem> item = interpret(line, &message, &quit);
        if (!message.empty())
            out_.note("prompt", message);
        if (quit) {
            ended_ = true;
            lines_.clear();
        }
        if (item) {
            auto deliver = std::move(waiting_);
            waiting_ = nullptr;
            deliver(std::move(item));
            return;
        }
    }
}

std::optional<RunItem> PromptSource::interpret(const std::string &input, std::string *message,
                                               bool *quit)
{
    if (!g_utf8_validate(input.data(), static_cast<gssize>(input.size()), nullptr)) {
        *message = "the line is not valid UTF-8";
        return std::nullopt;
    }
    g_autofree char *copy = g_strstrip(g_strdup(input.c_str()));
    std::string line = copy;
    if (line.empty() || line[0] == '#')
        return std::nullopt;
    if (line == "quit" || line == "exit") {
        *quit = true;
        return std::nullopt;
    }
    if (line == "help") {
        *message = help_text();
        return std::nullopt;
    }
    if (line == "actions") {
        for (Action *a : actions_)
            *message += std::string(message->empty() ? "" : "\n") + a->name() + " (" +
                        a->def().buffer_type + ")" + (a->created() ? "" : ": not created");
        return std::nullopt;
    }
    const size_t space = line.find_first_of(" \t");
    const std::string first = line.substr(0, space);
    Action *target = nullptr;
    for (Action *a : actions_)
        if (a->name() == first)
            target = a;
    std::string step_text = line;
    if (target) {
        step_text = space == std::string::npos ? "" : line.substr(space + 1);
    } else if (actions_.size() == 1) {
        target = actions_.front();
    } else {
        std::string names;
        for (Action *a : actions_)
            names += std::string(names.empty() ? "" : ", ") + a->name();
        try {
            parse_step(line);
            *message = "name the action first (" + names + "), as in: " +
                       actions_.front()->name() + " " + line;
        } catch (const StepError &) {
            *message = "'" + first + "' is neither an action (" + names +
                       ") nor a step (help lists them)";
        }
        return std::nullopt;
    }
    try {
        return RunItem{target, parse_step(step_text), 0};
    } catch (const StepError &e) {
        *message = std::string(e.what()) + " (help lists the steps)";
        return std::nullopt;
    }
}

gboolean PromptSource::on_input(GIOChannel *, GIOCondition, gpointer self)
{
    auto *prompt = static_cast<PromptSource *>(self);
    prompt->read_lines();
    if (prompt->ended_) {
        prompt->watch_.ended();
        prompt->serve();
        return G_SOURCE_REMOVE;
    }
    prompt->serve();
    return G_SOURCE_CONTINUE;
}

void PromptSource::read_lines()
{
    // One line per dispatch: the watch fires again while the channel holds
    // more, so a line never waits behind a step that is still running.
    g_autofree char *line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel_, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line) {
        std::string text(line, length);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        lines_.push_back(std::move(text));
    } else if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        ended_ = true;
    }
}

} // namespace qv::workbench
