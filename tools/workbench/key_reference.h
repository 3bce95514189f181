// Every key of an action file that the plugin or the buffer service reads:
// the configuration node's tags, the setup parameters, the parameters per
// buffer type and the start parameters, with their allowed values. The
// checks of action files and the key reference of docs/action-files.md
// both come from this one table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/target.h"
#include "tools/workbench/action_file.h"

namespace qv::workbench {

// Where a key is given: the [action NAME] group (a tag) or a table.
enum class KeySection { Tag, Setup, Parameter, Start };

// What a value must look like.
enum class ValueForm {
    Any,       // any text
    OneOf,     // one of KeyInfo::values
    Number,    // decimal digits
    Name,      // a plain name: no '/', not "." or ".."
    Timestamp, // ISO 8601 date and time
};

// Buffer kinds as a set, one bit per sim::BufferKind.
using KindSet = unsigned;
constexpr KindSet kind_bit(sim::BufferKind kind)
{
    return 1u << static_cast<unsigned>(kind);
}
constexpr KindSet kStorage = kind_bit(sim::BufferKind::Storage);
constexpr KindSet kFtp = kind_bit(sim::BufferKind::Ftp);
constexpr KindSet kSftp = kind_bit(sim::BufferKind::Sftp);
constexpr KindSet kSmtp = kind_bit(sim::BufferKind::Smtp);
constexpr KindSet kHttp = kind_bit(sim::BufferKind::Http);
constexpr KindSet kNetwork = kFtp | kSftp | kSmtp | kHttp;
constexpr KindSet kEveryKind = kStorage | kNetwork;
constexpr KindSet kNoKind = 0; // set by the plugin: what the file gives is replaced

struct KeyInfo {
    KeySection section;
    std::string key;
    std::string read_by; // "plugin", "buffer service", ...
    ValueForm form = ValueForm::Any;
    std::vector<std::string> values;  // ValueForm::OneOf
    std::string otherwise;            // what a value outside them does
    KindSet kinds = kEveryKind;       // the buffer kinds that use it
    std::string ignored;              // why the other kinds do not
    std::vector<std::string> aliases; // names people guess for it, for hints
    std::string description;
};

const std::vector<KeyInfo> &key_reference();

// The buffer kind's name as the reference writes it ("FTP").
std::string kind_name(sim::BufferKind kind);

// One thing in an action file that neither the plugin nor the buffer
// service would use as written. text: "FILE:LINE: [GROUP] KEY: what".
struct KeyWarning {
    int line = 0;
    std::string text;
    std::string group; // "parameters rec"
    std::string key;
    std::string value;
    std::string hint; // the key or value likely meant; empty: none
    // --strict refuses the file for it. A start time outside a one-shot
    // window is told, not refused: a script may mean it.
    bool strict = true;
};

// Why value is no plain name (a storage or share id: one directory, no
// '/', not "." or ".."), or nothing. The check and the embedded
// environment go by this one rule, the buffer service's.
std::string plain_name_problem(std::string_view value);

// The keys' values and the arguments of the script steps.
std::vector<KeyWarning> check_keys(const ActionFile &file);

// A one-shot action's pre-buffer window in whole seconds before now (its
// pre_duration plus latency); nothing for any other action.
std::optional<long long> one_shot_window(const ActionDef &def);

// Levenshtein distance, for the hints.
size_t edit_distance(std::string_view a, std::string_view b);

// The reference as the Markdown section of docs/action-files.md.
std::string key_reference_markdown();

} // namespace qv::workbench
