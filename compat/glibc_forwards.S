// Written by scripts/gen_glibc_forwards.py: each function the executables
// ask for at a glibc version above 2.28, bound to its newest version at or
// below 2.28. A hidden local definition catches every call in the
// executable and jumps to the old version through the GOT.
.macro FORWARD name, version
  .globl \name
  .hidden \name
  .type \name, @function
\name:
  jmp *qvt_old_\name@GOTPCREL(%rip)
  .symver qvt_old_\name, \name\()@\version
.endm
  .text
FORWARD dlerror, GLIBC_2.2.5
FORWARD dlopen, GLIBC_2.2.5
FORWARD dlsym, GLIBC_2.2.5
FORWARD dlvsym, GLIBC_2.2.5
FORWARD pthread_condattr_setclock, GLIBC_2.3.3
FORWARD pthread_create, GLIBC_2.2.5
FORWARD pthread_detach, GLIBC_2.2.5
FORWARD pthread_getspecific, GLIBC_2.2.5
FORWARD pthread_join, GLIBC_2.2.5
FORWARD pthread_key_create, GLIBC_2.2.5
FORWARD pthread_key_delete, GLIBC_2.2.5
FORWARD pthread_mutex_timedlock, GLIBC_2.2.5
FORWARD pthread_mutex_trylock, GLIBC_2.2.5
FORWARD pthread_once, GLIBC_2.2.5
FORWARD pthread_rwlock_rdlock, GLIBC_2.2.5
FORWARD pthread_rwlock_timedrdlock, GLIBC_2.2.5
FORWARD pthread_rwlock_timedwrlock, GLIBC_2.2.5
FORWARD pthread_rwlock_unlock, GLIBC_2.2.5
FORWARD pthread_rwlock_wrlock, GLIBC_2.2.5
FORWARD pthread_setname_np, GLIBC_2.12
FORWARD pthread_setspecific, GLIBC_2.2.5
FORWARD pthread_sigmask, GLIBC_2.2.5
FORWARD sem_timedwait, GLIBC_2.2.5
  .section .note.GNU-stack,"",@progbits
