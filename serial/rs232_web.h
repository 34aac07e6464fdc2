// What the browser's back end of the serial driver (rs232_web.cpp) adds for the page's Cancel
// button, which stands for Ctrl+C there.
#ifndef WS_SERIAL_RS232_WEB_H
#define WS_SERIAL_RS232_WEB_H

// The function that Cancel runs (the tools' Ctrl+C handler), given SIGINT. A page runs the tool on
// its one thread, so Cancel cannot interrupt it: the page only records the click, and the run
// itself calls the handler at its next cancel point, where no command or frame is half written.
void RS232_web_on_cancel(void (*handler)(int signal_number));

// Runs the handler once if the page's Cancel was clicked; returns otherwise. Called by the poll
// that gives the page's event loop its turn (never inside a command or frame: the link's
// queries and transfers poll only between them) and after a key wait the page ended.
void RS232_web_cancel_point();

#endif
