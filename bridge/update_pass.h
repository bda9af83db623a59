#pragma once
// The one update pass: for the open subscriptions' filters, the notes of feed items newer than
// each feed's last-emitted time go into the relay's update queue, one at a time.
// Runs on the update task's own thread; blocks on every put until the injector takes the note.

namespace bridge {

class Relay;

// Logs "checking for updates; N filters active", then puts every newer note. Returns early
// only when the update queue is closed.
void runUpdatePass(Relay& relay);

}  // namespace bridge
