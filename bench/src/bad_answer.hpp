#pragma once

#include <string>

// What an answer that opens nowhere costs vemrid, paired with the phone simulator: the
// simulator sends, as the phone's notifications, frames of a message that no session sealed
// (crafted here), while vemrid is idle and while clients sign. Only vemrid is measured.
namespace bench {

// `rounds` times each: vemrid's CPU from such a message of 64 middle frames until it has
// linked to the phone again, beside one of a single frame (which ends the link the same way);
// and 50 clients signing for 6 seconds, with one such message after 2 seconds and without. The
// tables of figures.
std::string bad_answer_report(int rounds);

}  // namespace bench
