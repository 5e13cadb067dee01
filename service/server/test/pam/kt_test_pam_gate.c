/* A PAM module for the password-check tests: it can hold a check until the
 * test lets it go, and it refuses after a fixed delay, as a system module
 * does after a wrong password.
 *
 * KT_TEST_PAM_GATE: a path; when set, a check writes PATH.entered and waits
 * (up to 30 s) until PATH.release exists. KT_TEST_PAM_USER and
 * KT_TEST_PAM_PASSWORD: the one account and password it accepts.
 * KT_TEST_PAM_DELAY_MS: how long a refusal takes. */
#define PAM_SM_AUTH
#define PAM_SM_ACCOUNT
#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void pause_ms(long ms)
{
    struct timespec left = { ms / 1000, (ms % 1000) * 1000000L };
    while (nanosleep(&left, &left) != 0) {
    }
}

static void hold_at_gate(void)
{
    const char* gate = getenv("KT_TEST_PAM_GATE");
    if (!gate || !*gate)
        return;
    char path[4096];
    snprintf(path, sizeof path, "%s.entered", gate);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    snprintf(path, sizeof path, "%s.release", gate);
    for (int waited = 0; waited < 30000 && access(path, F_OK) != 0; ++waited)
        pause_ms(1);
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    (void)flags;
    (void)argc;
    (void)argv;
    const char* user = NULL;
    const char* password = NULL;
    if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || pam_get_authtok(pamh, PAM_AUTHTOK, &password, NULL) != PAM_SUCCESS)
        return PAM_AUTH_ERR;
    hold_at_gate();
    const char* good_user = getenv("KT_TEST_PAM_USER");
    const char* good_password = getenv("KT_TEST_PAM_PASSWORD");
    if (user && password && good_user && good_password && strcmp(user, good_user) == 0
        && strcmp(password, good_password) == 0)
        return PAM_SUCCESS;
    const char* delay = getenv("KT_TEST_PAM_DELAY_MS");
    pause_ms(delay ? atol(delay) : 0);
    return PAM_AUTH_ERR;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}
