#pragma once

#include "core/error.h"
#include "tui/picker.h"

/// The terminal program of the picker lives in a module of its own
/// (kovra-picker.so), so that only an interactive connect loads ncurses.
namespace kovra::tui {

using PickerProgram = kovra::Result<Picker> (*)(Picker model);

/// The module's one exported symbol, returning its program.
inline constexpr const char* kPickerProgramSymbol = "kovra_picker_program";
using PickerProgramEntry = PickerProgram (*)();

}  // namespace kovra::tui
