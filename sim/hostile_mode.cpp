// What --hostile adds to the service: Create answers a client must refuse
// before a genuine buffer, and spoofed and ill-typed signals after every
// answer of a buffer.
#include "sim/service.h"

#include "sim/hostile.h"
#include "sim/protocol.h"

namespace qv::sim {

std::optional<Answer> Service::hostile_create()
{
    if (hostile_creates_.empty())
        return std::nullopt;
    Answer answer;
    answer.reply = hostile_creates_.front();
    hostile_creates_.erase(hostile_creates_.begin());
    return answer;
}

void Service::harass(const std::string &path, const std::string &caller)
{
    if (leaving_)
        return;
    if (GDBusConnection *connection = spoofer(nullptr)) {
        const std::string message = "spoofed Error of " + path;
        if (!caller.empty())
            emit_error(connection, caller.c_str(), path, message, nullptr);
        emit_error(connection, nullptr, path, message, nullptr);
    }
    Buffer *buffer = buffer_at(path);
    if (!buffer)
        return;
    for (const SignalBody &signal : hostile_signals())
        emit(buffer->link->connection.get(), nullptr, path, signal.member, signal.body.get(),
             kHostileSignalRepeats, nullptr);
}

} // namespace qv::sim
