/*
 * Converts between the "Mon DD HH:MM:SS YYYY GMT" expiry text of a server certificate, Unix
 * seconds and a "YYYY-MM-DD HH:MM:SS UTC" display form, and turns a ServerCertificate plus the
 * current time into an operator warning. The date arithmetic is pure integer work on a proleptic
 * Gregorian calendar with days counted from 1970-01-01, so no time zone or C library time function
 * is involved. CertificateExpiryWarning builds on CertificateTimeText and CertificateDaysLeft.
 */
#include "hwn/http/ServerCertificate.h"

#include <cstdio>
#include <cstring>

namespace
{
// Days since 1970-01-01 of a proleptic Gregorian date (no time zone involved).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day)
{
    // Counts years from March so February, and any leap day, falls at the end of the year. Trace
    // for 1970-01-01: year becomes 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, and
    // 4 × 146097 + 135080 − 719468 gives 0.
    year -= month <= 2 ? 1 : 0;
    // Floors the division for negative years, so era boundaries stay 400 years apart before year 0
    // too.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}
}

bool ParseCertificateTime(const std::string& text, std::int64_t& unixSeconds)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month[4] = {};
    int day = 0, hour = 0, minute = 0, second = 0, year = 0;
    char zone[8] = {};
    // A fraction of a second ("04:35:52.123") may follow the seconds; it is dropped.
    int consumed = 0;
    // %n is not counted in sscanf's return, so exactly five conversions means the month, day and
    // time were all read; `consumed` then marks where the year text starts.
    if (std::sscanf(text.c_str(), " %3s %d %d:%d:%d%n", month, &day, &hour, &minute, &second, &consumed) != 5)
        return false;
    const char* rest = text.c_str() + consumed;
    if (*rest == '.')
        while (*++rest >= '0' && *rest <= '9')
            ;
    // The zone word must be exactly "GMT"; any other zone is rejected rather than converted.
    if (std::sscanf(rest, " %d %7s", &year, zone) != 2 || std::strcmp(zone, "GMT") != 0)
        return false;
    int monthNumber = 0;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(month, kMonths[i]) == 0)
            monthNumber = i + 1;
    // A second of 60 is accepted, so a leap second maps onto the first second of the next minute.
    if (monthNumber == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1950)
        return false;
    unixSeconds = DaysFromCivil(year, monthNumber, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

std::string CertificateTimeText(std::int64_t unixSeconds)
{
    // Civil date from days since 1970 (the inverse of DaysFromCivil).
    const std::int64_t days = (unixSeconds >= 0 ? unixSeconds : unixSeconds - 86399) / 86400;
    const std::int64_t secondOfDay = unixSeconds - days * 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d UTC", year, month, day,
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60));
    return text;
}

std::int64_t CertificateDaysLeft(const ServerCertificate& certificate, std::int64_t nowUnix)
{
    const std::int64_t seconds = certificate.notAfterUnix - nowUnix;
    // Rounds toward negative infinity: 86399 seconds left is 0 days, and −1 second is −1 day.
    return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

std::string CertificateExpiryWarning(const ServerCertificate& certificate, std::int64_t nowUnix)
{
    if (!certificate.Known())
        return {};
    const std::int64_t secondsLeft = certificate.notAfterUnix - nowUnix;
    // Exactly kCertificateWarningDays × 86400 seconds left still warns; one second more returns
    // "".
    if (secondsLeft > std::int64_t(kCertificateWarningDays) * 86400)
        return {};
    const std::string which =
        "HWN's certificate \"" + certificate.subject + "\" (issued by \"" + certificate.issuer + "\") ";
    const std::string when = CertificateTimeText(certificate.notAfterUnix);
    // Zero seconds left already counts as expired.
    if (secondsLeft <= 0)
        return which + "expired on " + when + "; calls to HWN fail until it is renewed";
    // Between 1 and 86399 seconds left, days is 0, so the text says "less than a day".
    const std::int64_t days = CertificateDaysLeft(certificate, nowUnix);
    return which + "expires on " + when + ", in " +
           (days >= 1 ? std::to_string(days) + (days == 1 ? " day" : " days") : std::string("less than a day")) +
           "; have it renewed";
}
