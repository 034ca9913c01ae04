// The settings the window edits, as one table: each row names the preference
// key, the MonitorConfig member, the editor with its range or choices, the
// help text and what a change does (save, or apply and save). Loading an
// editor, writing its value back and locking it when the key is forced all go
// through this table, so a key is written down once.
#pragma once

#include "Tavro/model/monitor_config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavro::settings {

using model::MonitorConfig;

// A setting's value as an editor holds it (a log level as its raw number).
using FieldValue = std::variant<bool, std::int64_t, std::string>;

using FieldMember = std::variant<bool MonitorConfig::*, std::int64_t MonitorConfig::*, std::string MonitorConfig::*,
                                 model::LogLevel MonitorConfig::*>;

enum class Editor {
    toggle,   // a switch labelled with the title
    stepper,  // "<title><value><unit>" with - and + buttons, min..max by step
    picker,   // a menu of choices
    text,     // a one-line field, saved when editing ends
    secret,   // a password field, saved when editing ends
};

// What a change does after it is written into the live configuration.
enum class ChangeAction {
    save,   // the preferences only; the engine takes it at the next apply
    apply,  // the engine at once, then the preferences
};

struct Choice {
    std::string label;
    FieldValue value;
};

struct SettingField {
    std::string_view key;  // preference key, equal to the member's name
    FieldMember member;
    Editor editor = Editor::toggle;
    ChangeAction action = ChangeAction::save;
    std::string title;  // switch, picker or block label; a stepper's text before its value
    std::string help;   // the info button's text; empty for none
    // Stepper range and the unit written after the value.
    std::int64_t min = 0, max = 0, step = 1;
    std::string unit;
    // Picker choices, in menu order, and the label of a number outside them.
    std::vector<Choice> choices;
    std::string (*label)(std::int64_t) = nullptr;
    // Text field prompt.
    std::string placeholder;
};

// Every setting the window edits: all of MonitorConfig but headlessMode,
// captureDurationMinutes and watchedProcesses, which only the command line sets.
const std::vector<SettingField>& settingFields();
// The row of a key; throws std::out_of_range for a key the window does not edit.
const SettingField& settingField(std::string_view key);

FieldValue readField(const MonitorConfig& config, const SettingField& field);
// Writes a value of the member's kind; false (nothing written) for a value of another kind.
bool writeField(MonitorConfig& config, const SettingField& field, const FieldValue& value);

// The index of a value among a picker's choices.
std::optional<std::size_t> choiceIndex(const SettingField& field, const FieldValue& value);

// Labels of the choice lists.
std::string formatMinutes(std::int64_t minutes);    // 1 minute, 45 minutes, 1 hour, 2 hours
std::string formatSeconds(std::int64_t seconds);    // 1 second, 5 seconds
std::string formatDays(std::int64_t days);          // 1 day, 7 days
std::string formatCooldown(std::int64_t minutes);   // 1 minute, 15 minutes

// A stepper's text: the title, the value as stored (never clamped) and the unit.
std::string stepperText(const SettingField& field, std::int64_t value);
// What a setting is called where its control is named: the title without the
// ": " a stepper puts before its value ("Max Storage").
std::string fieldName(const SettingField& field);

}  // namespace tavro::settings
