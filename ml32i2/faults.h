// SPDX-License-Identifier: BSD-3-Clause
/* faults.h: fault injection, in test builds only (CMake option TL_FAULT_INJECTION, which defines
 * ML_FAULT_INJECTION): a test can make the n-th allocation that the library makes fail, to check that
 * every failure ends in a clean error. The shipped library has none of this. */
#ifndef ML32I2_FAULTS_H
#define ML32I2_FAULTS_H

#include "ml32i2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* From now on, counts allocations from 1 and refuses the n-th (0: refuses none); the count restarts. */
MLAPI void MLFaultRefuseAt(long n);
/* The allocations counted since the last MLFaultRefuseAt. */
MLAPI long MLFaultCount(void);
/* Counts one allocation when the calling thread runs inside the library, or always when `always` is
 * non-zero (for allocators outside the library that take part, such as a test's heap for the call
 * bodies); non-zero when that allocation must fail. A test's replacement operator new calls it. */
MLAPI int MLFaultTake(int always);
/* Marks the calling thread as inside the library (the entry points' guard does this). */
MLAPI void MLFaultEnter(void);
MLAPI void MLFaultLeave(void);

#ifdef __cplusplus
}
#endif

#endif /* ML32I2_FAULTS_H */
