// webwardd: the HTTP proxy.
#include "proxies/http/http.h"

int main(int argc, char** argv) { return ostrel::webwardd_main(argc, argv); }
