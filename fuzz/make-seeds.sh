#!/bin/sh
# Writes the seed corpus of the fuzz targets: a few inputs in each target's
# layout (see the comment at the top of each target) that reach the main
# paths at once, with valid records made by openssl so that decryption gets
# past the padding check from the start. The corpus in the repo was made by
# this script; run it again only to change the seeds.
set -eu
cd "$(dirname "$0")"

key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
iv=f0e0d0c0b0a090807060504030201000

le16() { printf '%02x%02x' $(($1 & 255)) $(($1 >> 8)); }
bytes() { head -c "$1" /dev/urandom | xxd -p | tr -d '\n'; }
# PKCS#7-padded records of the given lengths, as one hex string.
pad() { printf "%0$(($1 * 2))x" 0 | sed "s/00/$(printf %02x "$1")/g"; }
# AES-CBC without padding of hex input, as hex.
cbc() { # bits keyhex ivhex datahex
    printf %s "$4" | xxd -r -p |
        openssl enc -aes-"$1"-cbc -nopad -K "$(printf %s "$2" | cut -c1-$(($1 / 4)))" -iv "$3" |
        xxd -p | tr -d '\n'
}
put() { printf %s "$2" | xxd -r -p >"$1"; }

d=corpus/quenrel_decrypt_fuzzer
mkdir -p "$d"
# Header: selector, raw key length, 32 key bytes, chaining value.
dhead() { printf '%02x%s%s%s' "$1" "$2" "$key" "$iv"; }
p1=$(bytes 1008)
put $d/one-chunk-128 "$(dhead 0 00000000)$(le16 1024)$(cbc 128 $key $iv "$p1$(pad 16)")"
a=$(bytes 20)
b=$(bytes 5)
chain=$(cbc 256 $key $iv "$a$(pad 12)$b$(pad 11)")
put $d/two-records-256 "$(dhead 2 00000000)$(le16 32)$(printf %s "$chain" | cut -c1-64)$(le16 $((16 | 1 << 15)))$(printf %s "$chain" | cut -c65-96)"
put $d/bad-padding-192 "$(dhead 1 00000000)$(le16 32)$(bytes 32)"
put $d/not-whole-blocks "$(dhead 0 00000000)$(le16 17)$(bytes 17)"
newiv=00112233445566778899aabbccddeeff
c=$(bytes 40)
put $d/new-iv-in-place-192 "$(dhead 1 00000000)$(le16 $((48 | 1 << 12 | 1 << 13 | 1 << 14)))$newiv$(cbc 192 $key $newiv "$c$(pad 8)")"
put $d/raw-key-length-64 "$(dhead 3 40000000)$(le16 16)$(bytes 16)"

r=corpus/quenrel_roundtrip_fuzzer
mkdir -p "$r"
# Header: flags, 32 key bytes, chaining value, count of record lengths.
rhead() { printf '%02x%s%s%02x' "$1" "$key" "$iv" "$2"; }
put $r/chunks-and-rest-128 "$(rhead 0 2)$(le16 1008)$(le16 1008)$(bytes 2021)"
put $r/block-edges-256 "$(rhead 2 4)$(le16 0)$(le16 15)$(le16 16)$(le16 17)$(bytes 60)"
put $r/moved-iv-in-place-192 "$(rhead $((1 | 1 << 2 | 1 << 3 | 1 << 4)) 0)$(bytes 100)"
put $r/decrypt-chunks-128 "$(rhead $((1 << 4)) 2)$(le16 1024)$(le16 1023)$(bytes 2047)"
