#pragma once

namespace ostrel {

// The one place where the console and the one-shot backup handle SIGINT,
// SIGTERM and SIGHUP (the daemon's event loop takes them itself), and where
// the terminal is put back as the program found it.
//
// - SIGINT, SIGTERM: the terminal is restored and the program ends by the
//   signal, as without a handler. A backup run, a restore and a verify
//   replace this handling for their lifetime with their cancellation
//   (StopSignalScope in core/cancel.h) and put it back afterwards.
// - SIGHUP: the terminal has hung up. It is noted (hangupReceived), the
//   terminal restored as far as it still can be, and a read of standard
//   input waiting for it is interrupted: the console's input has truly ended.

// Installs the handlers; the terminal settings of standard input, when it is
// a terminal, are saved first (rememberTerminal).
void installStopSignalHandlers();

// Saves the settings of the terminal on standard input (nothing when it is
// not a terminal).
void rememberTerminal();

// Puts the saved settings back (nothing when none were saved). With
// `leaveFullScreen` it also shows the cursor and leaves the alternate screen,
// which a full-screen program that died may have left on.
void restoreTerminal(bool leaveFullScreen = false);

// While a child program holds the terminal (an editor), a signal that ends
// this program also leaves the alternate screen.
void setChildHoldsTerminal(bool holds);

// Whether SIGHUP has arrived.
bool hangupReceived();

// A descriptor that becomes readable once SIGHUP has arrived (after
// installStopSignalHandlers; -1 before): a wait for input polls it beside
// its own descriptor, so that no hang-up is missed between a check of
// hangupReceived() and the wait, nor when the signal is taken by a thread
// other than the waiting one.
int hangupWakeFd();

}  // namespace ostrel
