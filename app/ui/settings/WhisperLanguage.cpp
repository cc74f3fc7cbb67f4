/*
 * Holds the fixed table of recognition language codes and their English names, built on first use
 * and shared by every caller.
 */
#include "WhisperLanguage.hpp"

namespace parlowen {

// The table is a function-local static, so it is constructed once on the first call, with
// thread-safe initialization, and the returned reference stays valid until the program exits.
const std::vector<WhisperLanguage>& whisperLanguages() {
    // Entries are ordered by English name, not by code, so Cantonese with yue sits between Burmese
    // and Catalan. Most codes have two letters and a few have three. No entry uses de or en.
    static const std::vector<WhisperLanguage> languages{
        {"af", "Afrikaans"},      {"sq", "Albanian"},      {"am", "Amharic"},
        {"ar", "Arabic"},         {"hy", "Armenian"},      {"as", "Assamese"},
        {"az", "Azerbaijani"},    {"ba", "Bashkir"},       {"eu", "Basque"},
        {"be", "Belarusian"},     {"bn", "Bengali"},       {"bs", "Bosnian"},
        {"br", "Breton"},         {"bg", "Bulgarian"},     {"my", "Burmese"},
        {"yue", "Cantonese"},     {"ca", "Catalan"},       {"zh", "Chinese"},
        {"hr", "Croatian"},       {"cs", "Czech"},         {"da", "Danish"},
        {"nl", "Dutch"},          {"et", "Estonian"},      {"fo", "Faroese"},
        {"fi", "Finnish"},        {"fr", "French"},        {"gl", "Galician"},
        {"ka", "Georgian"},       {"el", "Greek"},         {"gu", "Gujarati"},
        {"ht", "Haitian Creole"}, {"ha", "Hausa"},         {"haw", "Hawaiian"},
        {"he", "Hebrew"},         {"hi", "Hindi"},         {"hu", "Hungarian"},
        {"is", "Icelandic"},      {"id", "Indonesian"},    {"it", "Italian"},
        {"ja", "Japanese"},       {"jw", "Javanese"},      {"kn", "Kannada"},
        {"kk", "Kazakh"},         {"km", "Khmer"},         {"ko", "Korean"},
        {"la", "Latin"},          {"lv", "Latvian"},       {"ln", "Lingala"},
        {"lt", "Lithuanian"},     {"lb", "Luxembourgish"}, {"mk", "Macedonian"},
        {"mg", "Malagasy"},       {"ms", "Malay"},         {"ml", "Malayalam"},
        {"mt", "Maltese"},        {"mr", "Marathi"},       {"mn", "Mongolian"},
        {"no", "Norwegian"},      {"nn", "Nynorsk"},       {"oc", "Occitan"},
        {"ps", "Pashto"},         {"fa", "Persian"},       {"pl", "Polish"},
        {"pt", "Portuguese"},     {"pa", "Punjabi"},       {"ro", "Romanian"},
        {"ru", "Russian"},        {"sa", "Sanskrit"},      {"sr", "Serbian"},
        {"sn", "Shona"},          {"sd", "Sindhi"},        {"si", "Sinhala"},
        {"sk", "Slovak"},         {"sl", "Slovenian"},     {"so", "Somali"},
        {"es", "Spanish"},        {"su", "Sundanese"},     {"sw", "Swahili"},
        {"sv", "Swedish"},        {"tl", "Tagalog"},       {"tg", "Tajik"},
        {"ta", "Tamil"},          {"tt", "Tatar"},         {"te", "Telugu"},
        {"th", "Thai"},           {"bo", "Tibetan"},       {"tr", "Turkish"},
        {"tk", "Turkmen"},        {"uk", "Ukrainian"},     {"ur", "Urdu"},
        {"uz", "Uzbek"},          {"vi", "Vietnamese"},    {"cy", "Welsh"},
        {"yi", "Yiddish"},        {"yo", "Yoruba"},
    };
    // Callers get a const reference, so nothing can reorder or extend the shared table; a changed
    // list has to start from a copy.
    return languages;
}

}  // namespace parlowen
