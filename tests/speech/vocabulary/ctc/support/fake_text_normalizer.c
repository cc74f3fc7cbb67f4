/* A stand-in native text normaliser for tests, built as a shared library. It wraps texts in
 * markers naming the entry point, answers null for texts holding "NULL", returns invalid UTF-8
 * for texts holding "BADUTF8", and counts what it is asked. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sonaveil/vocabulary/ctc/NativeTextNormalizer.h"

static int frees;
static int calls;
static uint32_t rules;
static char lastInput[4096];

static char* wrap(const char* tag, const char* input) {
    ++calls;
    snprintf(lastInput, sizeof lastInput, "%s", input);
    if (strstr(input, "NULL")) return NULL;
    if (strstr(input, "BADUTF8")) return strdup("bad \xff\xfe end");
    size_t size = strlen(tag) + strlen(input) + 3;
    char* out = malloc(size);
    snprintf(out, size, "%s(%s)", tag, input);
    return out;
}

char* nemo_normalize(const char* input) { return wrap("N", input); }
char* nemo_normalize_sentence(const char* input) { return wrap("S", input); }
char* nemo_normalize_sentence_with_max_span(const char* input, int32_t span) {
    char tag[32];
    snprintf(tag, sizeof tag, "M%d", (int)span);
    return wrap(tag, input);
}
void nemo_free_string(char* text) {
    ++frees;
    free(text);
}
const char* nemo_version(void) { return "fake 1.0"; }
void nemo_add_rule(const char* spoken, const char* written) {
    (void)spoken;
    (void)written;
    ++rules;
}
int32_t nemo_remove_rule(const char* spoken) {
    (void)spoken;
    if (rules == 0) return 0;
    --rules;
    return 1;
}
void nemo_clear_rules(void) { rules = 0; }
uint32_t nemo_rule_count(void) { return rules; }

int fake_normalizer_frees(void) { return frees; }
int fake_normalizer_calls(void) { return calls; }
const char* fake_normalizer_last_input(void) { return lastInput; }
