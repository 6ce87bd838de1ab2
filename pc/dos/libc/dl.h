/*
 * dl.h - naming of the DOS C library's own functions.
 *
 * The library is built twice: for DOS, where its functions carry the standard names, and
 * for the host tests, where they carry a dl_ prefix so that they can sit beside the host's
 * C library in one test program. DL(name) gives the name of the current build.
 */
#ifndef DL_DL_H
#define DL_DL_H

#ifdef DL_HOST_TEST
#define DL(name) dl_##name
#else
#define DL(name) name
#endif

#endif
