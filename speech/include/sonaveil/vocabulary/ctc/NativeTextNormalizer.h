/* The C entry points of an optional native text-normalisation library. TextNormalizer looks
 * them up by name in the running process; a library that provides them is built against this
 * header. Texts are NUL-terminated UTF-8. */
#ifndef SONAVEIL_NATIVE_TEXT_NORMALIZER_H
#define SONAVEIL_NATIVE_TEXT_NORMALIZER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each returns a new text owned by the library (freed with nemo_free_string), or null. */
char* nemo_normalize(const char* input);
char* nemo_normalize_sentence(const char* input);
char* nemo_normalize_sentence_with_max_span(const char* input, int32_t max_span_tokens);
void nemo_free_string(char* text);
/* A text the library keeps, or null. */
const char* nemo_version(void);
void nemo_add_rule(const char* spoken, const char* written);
int32_t nemo_remove_rule(const char* spoken);
void nemo_clear_rules(void);
uint32_t nemo_rule_count(void);

typedef char* (*nemo_normalize_fn)(const char*);
typedef char* (*nemo_normalize_sentence_fn)(const char*);
typedef char* (*nemo_normalize_sentence_with_max_span_fn)(const char*, int32_t);
typedef void (*nemo_free_string_fn)(char*);
typedef const char* (*nemo_version_fn)(void);
typedef void (*nemo_add_rule_fn)(const char*, const char*);
typedef int32_t (*nemo_remove_rule_fn)(const char*);
typedef void (*nemo_clear_rules_fn)(void);
typedef uint32_t (*nemo_rule_count_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
