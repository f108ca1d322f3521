// quenrel: AES in cipher-block-chaining mode, one padded record per call.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aes_key aes_key;

// The mode of a call: its values are the library's, fixed.
enum { QUENREL_DECRYPT = 0, QUENREL_ENCRYPT = 1 };

// Key object for the first keylen/8 bytes of key; keylen is 128, 192 or 256.
// Null for any other length or when the cipher cannot be set up.
aes_key *aes_init_key(const unsigned char *key, int keylen);

// One record. Encrypting (QUENREL_ENCRYPT) pads len bytes with PKCS#7 to the
// next multiple of 16 and writes that many bytes; decrypting
// (QUENREL_DECRYPT) takes a positive multiple of 16 and writes the bytes
// before the padding. iv carries the chaining value from call to call.
// Returns the bytes written to dst, or -1 on failure. dst must hold len + 16
// bytes. dst may be src, the record then ciphered where it lies; otherwise
// the two must not overlap.
int aes_cbc_crypt(aes_key *key, unsigned char *iv, unsigned char *dst, const unsigned char *src,
                  int len, int mode);

// The last record of a stream; the same transform as aes_cbc_crypt.
int aes_cbc_crypt_finish(aes_key *key, unsigned char *iv, unsigned char *dst,
                         const unsigned char *src, int len, int mode);

// Wipes and frees the key object; null is accepted.
void aes_delete_key(aes_key *key);

#ifdef __cplusplus
}
#endif
