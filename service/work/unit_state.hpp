// The states of a serialized unit, with the text serial_instances stores for
// each: on the shelf, held by a card, or on its way back. Every place that
// writes or reads the text converts here. Constants and pure functions; any
// thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace harbrook::work {

enum class UnitState { available, assigned, return_created, return_underway };

inline constexpr std::array<UnitState, 4> kUnitStates = {UnitState::available, UnitState::assigned,
                                                         UnitState::return_created,
                                                         UnitState::return_underway};

// "Available", "Assigned", "Return Created", "Return Underway".
[[nodiscard]] constexpr std::string_view stored_text(UnitState state) {
    switch (state) {
        case UnitState::available:
            return "Available";
        case UnitState::assigned:
            return "Assigned";
        case UnitState::return_created:
            return "Return Created";
        case UnitState::return_underway:
            return "Return Underway";
    }
    return {};
}

// The state a stored text names, exactly; absent for any other text.
[[nodiscard]] constexpr std::optional<UnitState> unit_state_from(std::string_view text) {
    for (const UnitState state : kUnitStates) {
        if (stored_text(state) == text)
            return state;
    }
    return std::nullopt;
}

}  // namespace harbrook::work
