#pragma once

#include <cstdint>
#include <string>

// Whether a person at the machine can answer what the application asks. On a
// display (a window bridge runs) the person answers the drawn windows; in the
// headless widget tree nobody does, unless a test stands in for the person.
// What nobody can answer is refused: it takes its cancelling answer (an
// alert its cancel button, a modal session "abort", a panel Cancel, a
// request for permission Deny), and the refusal is logged, one line for each.
// Any thread.
class VHostInteraction {
public:
    static bool personCanAnswer();
    // Logs that what was asked (its kind and title) was refused.
    static void refuse(const std::string& what);

    // The refusals so far and the last one, for tests.
    static uint64_t refusalCount();
    static std::string lastRefusal();
    // A test that answers non-modal windows itself stands in for the person.
    static void setPersonPresentForTesting(bool present);
};
