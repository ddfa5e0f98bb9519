#pragma once

namespace nivo {

// The application: engine thread, main window, event loop and the quit sequence.
// Returns the event loop's exit code.
int main(int argc, char** argv);

} // namespace nivo
