#include <quenrel.h>

aes_key *aes_init_key(const unsigned char *, int) { return nullptr; }
int aes_cbc_crypt(aes_key *, unsigned char *, unsigned char *, const unsigned char *, int, int) { return -1; }
int aes_cbc_crypt_finish(aes_key *, unsigned char *, unsigned char *, const unsigned char *, int, int) { return -1; }
void aes_delete_key(aes_key *) {}
