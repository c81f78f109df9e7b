// Uses the installed library as an application would: the public header,
// the exported class, a checksum and an endpoint on loopback.
#include <korvat/korvat.h>

#include <cstdio>

int main() {
    static CKorvat k;
    unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    if (k.CalcCrcFast(digits, 9) != 0x374B) return std::puts("bad crc"), 1;
    char ip[] = "127.0.0.1";
    if (k.UdpServerInit(0, 9, ip) != 1) return std::puts(k.GetUdpLastError().szReason), 1;
    k.SetPellixBrdConnect();
    k.UdpServerDeInit();
    std::printf("korvat %d.%d.%d ok\n", KORVAT_VERSION_MAJOR, KORVAT_VERSION_MINOR,
                KORVAT_VERSION_PATCH);
    return 0;
}
