// SPDX-License-Identifier: BSD-3-Clause
// host.h: the whole host API: expressions with their parser and printer (expr.h), the definitions
// that a program installs (definition.h), processes (process.h), sessions with a link program
// (session.h) and evaluation (evaluate.h).
#pragma once

#include "host/definition.h"
#include "host/evaluate.h"
#include "host/expr.h"
#include "host/process.h"
#include "host/session.h"
