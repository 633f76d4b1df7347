// The authentication subsystem: operators' logins, tokens and password
// resets, and the system's one sender of e-mail.
//
// Objects: AuthService (login, refresh, token validation for the guards and
// the WebSocket endpoints, the default administrator, reset codes, the first
// login), one per process; EmailService (the reset code, the SMTP test and the
// setup notice over platform/mail), one per process, handed to AuthService.
//
// Threads: every method of both is safe from any thread; a mail is sent on
// the caller's thread.
// Errors: callers test ErrInvalidCredentials, ErrUserInactive,
// ErrUserNotFound, ErrSetupNotCompleted and ErrInvalidResetCode.
//
// Below: repositories, pkg/jwt, platform/mail; no other subsystem.
#pragma once

#include "internal/services/auth/auth_service.h"
#include "internal/services/auth/email_service.h"
