// The -list output: the local USB devices, then every configured USB server
// with the remote devices it offers, as the client-side cache holds them.
#ifndef VARENTA_FRONTEND_DEVICE_LIST_H
#define VARENTA_FRONTEND_DEVICE_LIST_H

// Prints the listing on standard output. Whatever cannot be fetched is left
// out; nothing is reported.
void PrintDeviceList();

#endif  // VARENTA_FRONTEND_DEVICE_LIST_H
