/*
 * testing.h - for tests only: forget the window library's state.
 *
 * A test that builds a fresh machine (whose heap no longer holds wn_cell_buf) calls
 * wn_forget() after it, so that the next screen operation sets the library up again:
 *     pcm::reset(profile);
 *     wn_forget();
 */
#ifndef WINDOW_TESTING_H
#define WINDOW_TESTING_H

/* Puts every library global back to the value it has when the program is loaded: not set up,
 * screen state as before set-up, border bytes as stored, no hook, no error, no saved image
 * known. Frees nothing. */
void wn_forget(void);

#endif
