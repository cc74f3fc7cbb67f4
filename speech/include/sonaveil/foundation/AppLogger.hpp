/*
 * Warnings, errors and faults are printed to standard error, tagged with their level and category;
 * debug, info and notice messages are discarded.
 */
#pragma once

// Minimal stand-in for the package logger so the audio code builds on its own branch.

#include <iostream>
#include <string>
#include <utility>

namespace sonaveil {

class AppLogger {
  public:
    // With only a category, the subsystem takes a fixed default; the subsystem is stored but never
    // printed.
    explicit AppLogger(std::string category)
        : subsystem_("com.veltrion"), category_(std::move(category)) {}
    AppLogger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    void debug(const std::string&) const {}
    void info(const std::string&) const {}
    void notice(const std::string&) const {}
    void warning(const std::string& message) const { write("WARNING", message); }
    void error(const std::string& message) const { write("ERROR", message); }
    void fault(const std::string& message) const { write("FAULT", message); }

  private:
    // For category Audio an error prints as "[ERROR] [Sonaveil.Audio] message" followed by a
    // newline.
    void write(const char* level, const std::string& message) const {
        std::cerr << "[" << level << "] [Sonaveil." << category_ << "] " << message << '\n';
    }

    std::string subsystem_;
    std::string category_;
};

}  // namespace sonaveil
