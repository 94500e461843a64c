/*
 * Holds the built-in person names and turns a name into the ASCII text used in an e-mail address.
 * The two name lists are handed out as read-only views, and the seeding code draws from them by
 * index, so their order and length decide which names a collection gets. Folding runs in one pass:
 * nextCodePoint decodes one UTF-8 character and advances the position, then mailboxPart keeps,
 * lower-cases, looks up in kFolds or drops the result. The tables are compile-time constants and
 * the functions keep no state between calls, so they can be called in any order.
 */
#include "names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace queue_sim {

namespace {

// RowGenerator picks an entry by a random number modulo the list size, so adding, removing or
// moving a name changes what the same collection is seeded with. A letter beyond ASCII takes
// several bytes here and needs an entry in kFolds, or it vanishes from the address. Hyphens
// survive the folding: Jean-Luc gives jean-luc.
constexpr std::string_view kFirstNames[] = {
    "James",     "Mary",      "Robert",    "Patricia",   "John",      "Jennifer",  "Michael",
    "Linda",     "David",     "Elizabeth", "William",    "Barbara",   "Richard",   "Susan",
    "Joseph",    "Jessica",   "Thomas",    "Sarah",      "Charles",   "Karen",     "Daniel",
    "Nancy",     "Matthew",   "Lisa",      "Anthony",    "Margaret",  "Mark",      "Sandra",
    "Steven",    "Ashley",    "Andrew",    "Emily",      "Joshua",    "Michelle",  "Kevin",
    "Amanda",    "Brian",     "Melissa",   "George",     "Deborah",   "Timothy",   "Stephanie",
    "Ronald",    "Rebecca",   "Jason",     "Laura",      "Ryan",      "Sharon",    "Jacob",
    "Cynthia",   "Gary",      "Kathleen",  "Nicholas",   "Amy",       "Eric",      "Angela",
    "Jonathan",  "Shirley",   "Stephen",   "Anna",       "Justin",    "Pamela",    "Scott",
    "Emma",      "Brandon",   "Nicole",    "Benjamin",   "Helen",     "Samuel",    "Samantha",
    "Gregory",   "Katherine", "Alexander", "Christine",  "Patrick",   "Rachel",    "Raymond",
    "Carolyn",   "Jack",      "Janet",     "Dennis",     "Olivia",    "Tyler",     "Heather",
    "Aaron",     "Diane",     "José",      "María",      "Zoë",       "Łukasz",    "François",
    "Søren",     "Björn",     "Ágnes",     "Małgorzata", "Jürgen",    "Çağla",     "Şebnem",
    "Ørjan",     "Renée",     "Chloé",     "Inés",       "Joaquín",   "Sebastián", "Raúl",
    "Tomás",     "Hélène",    "Gaël",      "Noël",       "Anaïs",     "Loïc",      "Bartłomiej",
    "Wojciech",  "Zdeněk",    "Jiří",      "Ondřej",     "Tereza",    "Mihály",    "Zsófia",
    "Gábor",     "Dóra",      "Ævar",      "Sigríður",   "Þórunn",    "Guðrún",    "Åsa",
    "Märta",     "Øystein",   "Jörg",      "Aoife",      "Siobhán",   "Niamh",     "Seán",
    "Pádraig",   "Eoin",      "Ciarán",    "Maëlle",     "Élodie",    "Cécile",    "Stéphane",
    "Jérôme",    "Frédéric",  "Amélie",    "Andrés",     "Mónica",    "Ramón",     "Ángel",
    "Núria",     "Jordi",     "João",      "Gonçalo",    "Inês",      "Luís",      "Giulia",
    "Niccolò",   "Lorenzo",   "Chiara",    "Matteo",     "Dragoș",    "Ștefan",    "Ioana",
    "Mircea",    "Tudor",     "Yusuf",     "Ayşe",       "Mehmet",    "Gülşen",    "Oğuz",
    "Emre",      "Fatima",    "Omar",      "Aisha",      "Yasmin",    "Karim",     "Layla",
    "Hassan",    "Priya",     "Arjun",     "Ananya",     "Rohan",     "Deepika",   "Vikram",
    "Kavya",     "Rahul",     "Wei",       "Jing",       "Xiaoming",  "Mei",       "Hiroshi",
    "Yuki",      "Haruto",    "Sakura",    "Kenji",      "Min-jun",   "Ji-woo",    "Seo-yeon",
    "Minh",      "Thảo",      "Phương",    "Đức",        "Chidi",     "Ngozi",     "Oluwaseun",
    "Adaeze",    "Kwame",     "Ama",       "Thabo",      "Zanele",    "Tendai",    "Amara",
    "Kofi",      "Nikolai",   "Svetlana",  "Dmitri",     "Anastasia", "Mikhail",   "Olga",
    "Katarzyna", "Agnieszka", "Paweł",     "Grzegorz",   "Kristóf",   "Eszter",    "Ilse",
    "Anneliese", "Grete",     "Jan-Erik",  "Anne-Marie", "Jean-Luc",  "Mary-Kate", "Lars",
    "Ingrid",    "Sven",      "Astrid",    "Nils",       "Freja",     "Mads",      "Kaisa",
    "Jyrki",     "Päivi",     "Aino",      "Ilmari",
};

// Drawn by index like the first names, so the order matters here too. Blanks and apostrophes
// inside an entry stay in the stored name but not in the address: van der Berg gives vanderberg
// and O'Neill gives oneill. Entries need not fold to different texts, because RowGenerator numbers
// repeated mailboxes.
constexpr std::string_view kLastNames[] = {
    "Smith",      "Johnson",     "Williams",  "Brown",      "Jones",        "Miller",
    "Davis",      "Wilson",      "Anderson",  "Thomas",     "Taylor",       "Moore",
    "Jackson",    "Martin",      "Lee",       "Thompson",   "White",        "Harris",
    "Clark",      "Lewis",       "Robinson",  "Walker",     "Young",        "Allen",
    "King",       "Wright",      "Scott",     "Hill",       "Green",        "Adams",
    "Nelson",     "Baker",       "Hall",      "Campbell",   "Mitchell",     "Carter",
    "Roberts",    "Rivera",      "Flores",    "Torres",     "O'Brien",      "O'Connor",
    "O'Neill",    "D'Angelo",    "D'Souza",   "O'Sullivan", "McAllister",   "MacDonald",
    "Fitzgerald", "García",      "Martínez",  "Rodríguez",  "Fernández",    "González",
    "López",      "Pérez",       "Sánchez",   "Gómez",      "Jiménez",      "Muñoz",
    "Núñez",      "Ibáñez",      "Peña",      "de la Cruz", "van der Berg", "van Dijk",
    "de Vries",   "De Smet",     "Janssens",  "Müller",     "Schröder",     "Schäfer",
    "Köhler",     "Weiß",        "Groß",      "Hoffmann",   "Krüger",       "Kowalski",
    "Nowak",      "Wiśniewski",  "Wójcik",    "Kamiński",   "Lewandowski",  "Zieliński",
    "Szymański",  "Woźniak",     "Dąbrowski", "Dvořák",     "Novák",        "Svoboda",
    "Černý",      "Procházka",   "Kučera",    "Horváth",    "Nagy",         "Tóth",
    "Szabó",      "Kovács",      "Varga",     "Lefèvre",    "Dubois",       "Moreau",
    "Laurent",    "Girard",      "Bonnet",    "Rousseau",   "Mercier",      "Fontaine",
    "Chevalier",  "Rossi",       "Russo",     "Ferrari",    "Esposito",     "Bianchi",
    "Romano",     "Colombo",     "Ricci",     "Greco",      "De Luca",      "Silva",
    "Santos",     "Oliveira",    "Sousa",     "Araújo",     "Gonçalves",    "Magalhães",
    "Andersson",  "Johansson",   "Karlsson",  "Nilsson",    "Ström",        "Lindqvist",
    "Sjöberg",    "Hansen",      "Jørgensen", "Sørensen",   "Møller",       "Østergaard",
    "Jónsdóttir", "Guðmundsson", "Þórsson",   "Virtanen",   "Mäkinen",      "Hämäläinen",
    "Korhonen",   "Yılmaz",      "Kaya",      "Demir",      "Şahin",        "Çelik",
    "Öztürk",     "Aydın",       "Popescu",   "Ionescu",    "Rădulescu",    "Constantinescu",
    "Ivanov",     "Petrov",      "Smirnov",   "Kuznetsov",  "Popov",        "Sokolova",
    "Patel",      "Sharma",      "Singh",     "Kumar",      "Gupta",        "Iyer",
    "Reddy",      "Chatterjee",  "Banerjee",  "Khan",       "Ahmed",        "Hussain",
    "Rahman",     "Haddad",      "Nasser",    "Al-Farsi",   "El-Amin",      "Cohen",
    "Levi",       "Mizrahi",     "Friedman",  "Wang",       "Li",           "Zhang",
    "Liu",        "Chen",        "Yang",      "Huang",      "Zhao",         "Wu",
    "Zhou",       "Tanaka",      "Suzuki",    "Takahashi",  "Watanabe",     "Itō",
    "Yamamoto",   "Kim",         "Park",      "Choi",       "Jung",         "Kang",
    "Nguyễn",     "Trần",        "Lê",        "Phạm",       "Hoàng",        "Okafor",
    "Adeyemi",    "Okonkwo",     "Mensah",    "Boateng",    "Mwangi",       "Otieno",
    "Nkosi",      "Dlamini",     "Abebe",     "Tesfaye",
};

// One row of the folding table. The code point is the key for sorting and searching; the text is
// null-terminated and appended as it stands, so it must already be lower case. It may hold two
// letters: Þ (U+00DE) gives th and ß (U+00DF) gives ss.
struct Fold {
  char32_t codePoint;
  const char* ascii;
};

// Latin letters with diacritics (U+00C0..U+024F, U+1E00..U+1EFF) folded to their lower-case ASCII
// base letter, plus the letters without one (ß, æ, ø, ð, þ, ł, đ, ı, œ...). Sorted by code point.
constexpr Fold kFolds[] = {
    {0x00C0, "a"},  {0x00C1, "a"},  {0x00C2, "a"}, {0x00C3, "a"},  {0x00C4, "a"},  {0x00C5, "a"},
    {0x00C6, "ae"}, {0x00C7, "c"},  {0x00C8, "e"}, {0x00C9, "e"},  {0x00CA, "e"},  {0x00CB, "e"},
    {0x00CC, "i"},  {0x00CD, "i"},  {0x00CE, "i"}, {0x00CF, "i"},  {0x00D0, "d"},  {0x00D1, "n"},
    {0x00D2, "o"},  {0x00D3, "o"},  {0x00D4, "o"}, {0x00D5, "o"},  {0x00D6, "o"},  {0x00D8, "o"},
    {0x00D9, "u"},  {0x00DA, "u"},  {0x00DB, "u"}, {0x00DC, "u"},  {0x00DD, "y"},  {0x00DE, "th"},
    {0x00DF, "ss"}, {0x00E0, "a"},  {0x00E1, "a"}, {0x00E2, "a"},  {0x00E3, "a"},  {0x00E4, "a"},
    {0x00E5, "a"},  {0x00E6, "ae"}, {0x00E7, "c"}, {0x00E8, "e"},  {0x00E9, "e"},  {0x00EA, "e"},
    {0x00EB, "e"},  {0x00EC, "i"},  {0x00ED, "i"}, {0x00EE, "i"},  {0x00EF, "i"},  {0x00F0, "d"},
    {0x00F1, "n"},  {0x00F2, "o"},  {0x00F3, "o"}, {0x00F4, "o"},  {0x00F5, "o"},  {0x00F6, "o"},
    {0x00F8, "o"},  {0x00F9, "u"},  {0x00FA, "u"}, {0x00FB, "u"},  {0x00FC, "u"},  {0x00FD, "y"},
    {0x00FE, "th"}, {0x00FF, "y"},  {0x0100, "a"}, {0x0101, "a"},  {0x0102, "a"},  {0x0103, "a"},
    {0x0104, "a"},  {0x0105, "a"},  {0x0106, "c"}, {0x0107, "c"},  {0x0108, "c"},  {0x0109, "c"},
    {0x010A, "c"},  {0x010B, "c"},  {0x010C, "c"}, {0x010D, "c"},  {0x010E, "d"},  {0x010F, "d"},
    {0x0110, "d"},  {0x0111, "d"},  {0x0112, "e"}, {0x0113, "e"},  {0x0114, "e"},  {0x0115, "e"},
    {0x0116, "e"},  {0x0117, "e"},  {0x0118, "e"}, {0x0119, "e"},  {0x011A, "e"},  {0x011B, "e"},
    {0x011C, "g"},  {0x011D, "g"},  {0x011E, "g"}, {0x011F, "g"},  {0x0120, "g"},  {0x0121, "g"},
    {0x0122, "g"},  {0x0123, "g"},  {0x0124, "h"}, {0x0125, "h"},  {0x0126, "h"},  {0x0127, "h"},
    {0x0128, "i"},  {0x0129, "i"},  {0x012A, "i"}, {0x012B, "i"},  {0x012C, "i"},  {0x012D, "i"},
    {0x012E, "i"},  {0x012F, "i"},  {0x0130, "i"}, {0x0131, "i"},  {0x0134, "j"},  {0x0135, "j"},
    {0x0136, "k"},  {0x0137, "k"},  {0x0138, "k"}, {0x0139, "l"},  {0x013A, "l"},  {0x013B, "l"},
    {0x013C, "l"},  {0x013D, "l"},  {0x013E, "l"}, {0x013F, "l"},  {0x0140, "l"},  {0x0141, "l"},
    {0x0142, "l"},  {0x0143, "n"},  {0x0144, "n"}, {0x0145, "n"},  {0x0146, "n"},  {0x0147, "n"},
    {0x0148, "n"},  {0x014A, "n"},  {0x014B, "n"}, {0x014C, "o"},  {0x014D, "o"},  {0x014E, "o"},
    {0x014F, "o"},  {0x0150, "o"},  {0x0151, "o"}, {0x0152, "oe"}, {0x0153, "oe"}, {0x0154, "r"},
    {0x0155, "r"},  {0x0156, "r"},  {0x0157, "r"}, {0x0158, "r"},  {0x0159, "r"},  {0x015A, "s"},
    {0x015B, "s"},  {0x015C, "s"},  {0x015D, "s"}, {0x015E, "s"},  {0x015F, "s"},  {0x0160, "s"},
    {0x0161, "s"},  {0x0162, "t"},  {0x0163, "t"}, {0x0164, "t"},  {0x0165, "t"},  {0x0166, "t"},
    {0x0167, "t"},  {0x0168, "u"},  {0x0169, "u"}, {0x016A, "u"},  {0x016B, "u"},  {0x016C, "u"},
    {0x016D, "u"},  {0x016E, "u"},  {0x016F, "u"}, {0x0170, "u"},  {0x0171, "u"},  {0x0172, "u"},
    {0x0173, "u"},  {0x0174, "w"},  {0x0175, "w"}, {0x0176, "y"},  {0x0177, "y"},  {0x0178, "y"},
    {0x0179, "z"},  {0x017A, "z"},  {0x017B, "z"}, {0x017C, "z"},  {0x017D, "z"},  {0x017E, "z"},
    {0x017F, "s"},  {0x01A0, "o"},  {0x01A1, "o"}, {0x01AF, "u"},  {0x01B0, "u"},  {0x01CD, "a"},
    {0x01CE, "a"},  {0x01CF, "i"},  {0x01D0, "i"}, {0x01D1, "o"},  {0x01D2, "o"},  {0x01D3, "u"},
    {0x01D4, "u"},  {0x01D5, "u"},  {0x01D6, "u"}, {0x01D7, "u"},  {0x01D8, "u"},  {0x01D9, "u"},
    {0x01DA, "u"},  {0x01DB, "u"},  {0x01DC, "u"}, {0x01DE, "a"},  {0x01DF, "a"},  {0x01E0, "a"},
    {0x01E1, "a"},  {0x01E6, "g"},  {0x01E7, "g"}, {0x01E8, "k"},  {0x01E9, "k"},  {0x01EA, "o"},
    {0x01EB, "o"},  {0x01EC, "o"},  {0x01ED, "o"}, {0x01F0, "j"},  {0x01F4, "g"},  {0x01F5, "g"},
    {0x01F8, "n"},  {0x01F9, "n"},  {0x01FA, "a"}, {0x01FB, "a"},  {0x0200, "a"},  {0x0201, "a"},
    {0x0202, "a"},  {0x0203, "a"},  {0x0204, "e"}, {0x0205, "e"},  {0x0206, "e"},  {0x0207, "e"},
    {0x0208, "i"},  {0x0209, "i"},  {0x020A, "i"}, {0x020B, "i"},  {0x020C, "o"},  {0x020D, "o"},
    {0x020E, "o"},  {0x020F, "o"},  {0x0210, "r"}, {0x0211, "r"},  {0x0212, "r"},  {0x0213, "r"},
    {0x0214, "u"},  {0x0215, "u"},  {0x0216, "u"}, {0x0217, "u"},  {0x0218, "s"},  {0x0219, "s"},
    {0x021A, "t"},  {0x021B, "t"},  {0x021E, "h"}, {0x021F, "h"},  {0x0226, "a"},  {0x0227, "a"},
    {0x0228, "e"},  {0x0229, "e"},  {0x022A, "o"}, {0x022B, "o"},  {0x022C, "o"},  {0x022D, "o"},
    {0x022E, "o"},  {0x022F, "o"},  {0x0230, "o"}, {0x0231, "o"},  {0x0232, "y"},  {0x0233, "y"},
    {0x1E00, "a"},  {0x1E01, "a"},  {0x1E02, "b"}, {0x1E03, "b"},  {0x1E04, "b"},  {0x1E05, "b"},
    {0x1E06, "b"},  {0x1E07, "b"},  {0x1E08, "c"}, {0x1E09, "c"},  {0x1E0A, "d"},  {0x1E0B, "d"},
    {0x1E0C, "d"},  {0x1E0D, "d"},  {0x1E0E, "d"}, {0x1E0F, "d"},  {0x1E10, "d"},  {0x1E11, "d"},
    {0x1E12, "d"},  {0x1E13, "d"},  {0x1E14, "e"}, {0x1E15, "e"},  {0x1E16, "e"},  {0x1E17, "e"},
    {0x1E18, "e"},  {0x1E19, "e"},  {0x1E1A, "e"}, {0x1E1B, "e"},  {0x1E1C, "e"},  {0x1E1D, "e"},
    {0x1E1E, "f"},  {0x1E1F, "f"},  {0x1E20, "g"}, {0x1E21, "g"},  {0x1E22, "h"},  {0x1E23, "h"},
    {0x1E24, "h"},  {0x1E25, "h"},  {0x1E26, "h"}, {0x1E27, "h"},  {0x1E28, "h"},  {0x1E29, "h"},
    {0x1E2A, "h"},  {0x1E2B, "h"},  {0x1E2C, "i"}, {0x1E2D, "i"},  {0x1E2E, "i"},  {0x1E2F, "i"},
    {0x1E30, "k"},  {0x1E31, "k"},  {0x1E32, "k"}, {0x1E33, "k"},  {0x1E34, "k"},  {0x1E35, "k"},
    {0x1E36, "l"},  {0x1E37, "l"},  {0x1E38, "l"}, {0x1E39, "l"},  {0x1E3A, "l"},  {0x1E3B, "l"},
    {0x1E3C, "l"},  {0x1E3D, "l"},  {0x1E3E, "m"}, {0x1E3F, "m"},  {0x1E40, "m"},  {0x1E41, "m"},
    {0x1E42, "m"},  {0x1E43, "m"},  {0x1E44, "n"}, {0x1E45, "n"},  {0x1E46, "n"},  {0x1E47, "n"},
    {0x1E48, "n"},  {0x1E49, "n"},  {0x1E4A, "n"}, {0x1E4B, "n"},  {0x1E4C, "o"},  {0x1E4D, "o"},
    {0x1E4E, "o"},  {0x1E4F, "o"},  {0x1E50, "o"}, {0x1E51, "o"},  {0x1E52, "o"},  {0x1E53, "o"},
    {0x1E54, "p"},  {0x1E55, "p"},  {0x1E56, "p"}, {0x1E57, "p"},  {0x1E58, "r"},  {0x1E59, "r"},
    {0x1E5A, "r"},  {0x1E5B, "r"},  {0x1E5C, "r"}, {0x1E5D, "r"},  {0x1E5E, "r"},  {0x1E5F, "r"},
    {0x1E60, "s"},  {0x1E61, "s"},  {0x1E62, "s"}, {0x1E63, "s"},  {0x1E64, "s"},  {0x1E65, "s"},
    {0x1E66, "s"},  {0x1E67, "s"},  {0x1E68, "s"}, {0x1E69, "s"},  {0x1E6A, "t"},  {0x1E6B, "t"},
    {0x1E6C, "t"},  {0x1E6D, "t"},  {0x1E6E, "t"}, {0x1E6F, "t"},  {0x1E70, "t"},  {0x1E71, "t"},
    {0x1E72, "u"},  {0x1E73, "u"},  {0x1E74, "u"}, {0x1E75, "u"},  {0x1E76, "u"},  {0x1E77, "u"},
    {0x1E78, "u"},  {0x1E79, "u"},  {0x1E7A, "u"}, {0x1E7B, "u"},  {0x1E7C, "v"},  {0x1E7D, "v"},
    {0x1E7E, "v"},  {0x1E7F, "v"},  {0x1E80, "w"}, {0x1E81, "w"},  {0x1E82, "w"},  {0x1E83, "w"},
    {0x1E84, "w"},  {0x1E85, "w"},  {0x1E86, "w"}, {0x1E87, "w"},  {0x1E88, "w"},  {0x1E89, "w"},
    {0x1E8A, "x"},  {0x1E8B, "x"},  {0x1E8C, "x"}, {0x1E8D, "x"},  {0x1E8E, "y"},  {0x1E8F, "y"},
    {0x1E90, "z"},  {0x1E91, "z"},  {0x1E92, "z"}, {0x1E93, "z"},  {0x1E94, "z"},  {0x1E95, "z"},
    {0x1E96, "h"},  {0x1E97, "t"},  {0x1E98, "w"}, {0x1E99, "y"},  {0x1EA0, "a"},  {0x1EA1, "a"},
    {0x1EA2, "a"},  {0x1EA3, "a"},  {0x1EA4, "a"}, {0x1EA5, "a"},  {0x1EA6, "a"},  {0x1EA7, "a"},
    {0x1EA8, "a"},  {0x1EA9, "a"},  {0x1EAA, "a"}, {0x1EAB, "a"},  {0x1EAC, "a"},  {0x1EAD, "a"},
    {0x1EAE, "a"},  {0x1EAF, "a"},  {0x1EB0, "a"}, {0x1EB1, "a"},  {0x1EB2, "a"},  {0x1EB3, "a"},
    {0x1EB4, "a"},  {0x1EB5, "a"},  {0x1EB6, "a"}, {0x1EB7, "a"},  {0x1EB8, "e"},  {0x1EB9, "e"},
    {0x1EBA, "e"},  {0x1EBB, "e"},  {0x1EBC, "e"}, {0x1EBD, "e"},  {0x1EBE, "e"},  {0x1EBF, "e"},
    {0x1EC0, "e"},  {0x1EC1, "e"},  {0x1EC2, "e"}, {0x1EC3, "e"},  {0x1EC4, "e"},  {0x1EC5, "e"},
    {0x1EC6, "e"},  {0x1EC7, "e"},  {0x1EC8, "i"}, {0x1EC9, "i"},  {0x1ECA, "i"},  {0x1ECB, "i"},
    {0x1ECC, "o"},  {0x1ECD, "o"},  {0x1ECE, "o"}, {0x1ECF, "o"},  {0x1ED0, "o"},  {0x1ED1, "o"},
    {0x1ED2, "o"},  {0x1ED3, "o"},  {0x1ED4, "o"}, {0x1ED5, "o"},  {0x1ED6, "o"},  {0x1ED7, "o"},
    {0x1ED8, "o"},  {0x1ED9, "o"},  {0x1EDA, "o"}, {0x1EDB, "o"},  {0x1EDC, "o"},  {0x1EDD, "o"},
    {0x1EDE, "o"},  {0x1EDF, "o"},  {0x1EE0, "o"}, {0x1EE1, "o"},  {0x1EE2, "o"},  {0x1EE3, "o"},
    {0x1EE4, "u"},  {0x1EE5, "u"},  {0x1EE6, "u"}, {0x1EE7, "u"},  {0x1EE8, "u"},  {0x1EE9, "u"},
    {0x1EEA, "u"},  {0x1EEB, "u"},  {0x1EEC, "u"}, {0x1EED, "u"},  {0x1EEE, "u"},  {0x1EEF, "u"},
    {0x1EF0, "u"},  {0x1EF1, "u"},  {0x1EF2, "y"}, {0x1EF3, "y"},  {0x1EF4, "y"},  {0x1EF5, "y"},
    {0x1EF6, "y"},  {0x1EF7, "y"},  {0x1EF8, "y"}, {0x1EF9, "y"},
};

// Decodes the UTF-8 sequence at `pos` and moves past it; a malformed byte decodes as U+FFFD on
// its own, so a bad name still folds its good letters.
char32_t nextCodePoint(std::string_view s, size_t& pos) {
  // U+FFFD has no entry in kFolds, so mailboxPart drops whatever decodes to it.
  constexpr char32_t kReplacement = 0xFFFD;
  // The caller must pass a position inside the string. The cast matters where char is signed: the
  // byte 0xC3 would be negative there, pass the ASCII test below and never reach the multi-byte
  // branches.
  const auto lead = static_cast<unsigned char>(s[pos]);
  // Number of continuation bytes that must follow the lead byte; the high bits of the lead byte
  // decide it.
  size_t extra = 0;
  char32_t cp = 0;
  // A byte below 0x80 is a whole character by itself, so there is nothing to assemble.
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // Lead byte 110xxxxx: one byte follows, and the lead gives the top five bits. For é, encoded
    // C3 A9, 0xC3 & 0x1F leaves 3.
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    // Lead byte 1110xxxx: two bytes follow, and the lead gives four bits. The Vietnamese letters
    // from U+1E00 up take this form; ễ is E1 BB 85.
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    // Lead byte 11110xxx: three bytes follow. The table ends at U+1EF9, so a well-formed character
    // of this length is dropped later, but it still has to be decoded as a unit so that the
    // position lands on the next character.
    extra = 3;
    cp = lead & 0x07;
  } else {
    // Either a continuation byte (10xxxxxx) with no lead before it or a byte from 0xF8 up.
    // Stepping over this one byte lets decoding pick up again at the next.
    ++pos;
    return kReplacement;
  }
  // The difference counts the bytes left including the lead, so it must be greater than the number
  // of continuation bytes. A string that ends right after C3 has 1 left and needs 2, so 1 <= 1
  // ends it here. Without this test the loop below would read past the end of the view.
  if (s.size() - pos <= extra) {
    ++pos;
    return kReplacement;
  }
  // The position stays on the lead byte during the loop and moves only once the outcome is known,
  // which is why the bytes are read relative to it.
  for (size_t i = 1; i <= extra; ++i) {
    const auto next = static_cast<unsigned char>(s[pos + i]);
    // Continuation bytes have the form 10xxxxxx. When another byte turns up, only the lead is
    // skipped, so the byte that broke the sequence is read again as a lead of its own: C3 followed
    // by the letter a gives U+FFFD and then a, and the good letter is not lost.
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    // Each continuation byte adds its low six bits. For é that is (3 << 6) | 0x29 = 0xE9; for ễ
    // the value goes 1, 0x7B, 0x1EC5.
    cp = (cp << 6) | (next & 0x3F);
  }
  // The extra one is for the lead byte, which the count of continuation bytes leaves out.
  pos += extra + 1;
  return cp;
}

}  // namespace

// The span refers to a constant array with static storage, and its entries to string literals, so
// callers may keep both for the whole run of the program. The length comes from the array, so no
// count has to be updated when a name is added.
std::span<const std::string_view> firstNames() {
  return kFirstNames;
}
std::span<const std::string_view> lastNames() {
  return kLastNames;
}

// Each decoded character goes one of two ways: ASCII is filtered and lower-cased directly,
// anything else is looked up in kFolds. Łukasz shows both: Ł (U+0141) is found as l, and the
// remaining letters pass straight through, giving lukasz. A letter written as a base letter plus a
// combining accent also works, since the base is kept and the accent has no entry.
std::string mailboxPart(std::string_view name) {
  // The binary search below relies on this order. An entry inserted in the wrong place stops the
  // build here instead of making some letters silently impossible to find.
  static_assert(std::ranges::is_sorted(kFolds, {}, &Fold::codePoint));
  std::string out;
  // The input size is enough: an ASCII byte adds at most one character, and a table match takes at
  // least two bytes of input while adding at most two letters.
  out.reserve(name.size());
  // There is no increment because nextCodePoint moves the position by at least one byte on every
  // path, malformed input included, and that is what ends the loop.
  for (size_t pos = 0; pos < name.size();) {
    char32_t cp = nextCodePoint(name, pos);
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      // The variable itself keeps its upper-case value, so the next test does not match it and the
      // letter is added only once.
      if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
      // Reached for kept and dropped characters alike. The table starts at U+00C0, so searching it
      // for ASCII would find nothing.
      continue;
    }
    // This yields the first entry whose code point is not less than the one sought, which may be a
    // neighbour or the end of the table. The sign × (U+00D7) has no entry and lands on Ø (U+00D8),
    // so without the equality test it would add an o. U+FFFD lands on the end, so that test has to
    // come before the entry is read.
    auto it = std::ranges::lower_bound(kFolds, cp, {}, &Fold::codePoint);
    if (it != std::end(kFolds) && it->codePoint == cp) out += it->ascii;
  }
  // The result is empty when nothing could be kept, as for an empty name or one written wholly in
  // a script outside the table.
  return out;
}

// The match is exact and case-sensitive, so any name other than student, including those of test
// queues, gets the general domain. Both results are literals, so the view stays valid.
std::string_view mailDomain(std::string_view collection) {
  return collection == "student" ? "students.example.edu" : "example.edu";
}

}  // namespace queue_sim
