"""English document styles: each takes a Fragments and returns lines, a line being a list of pieces."""

from fragments import clin


def nursing_shorthand(f):
    pt, dtr, doc = f.en_first(), f.en_first(), f.en_surname(lower=True, category="PROVIDER")
    pool = [
        lambda: [f"{f.rng.randrange(0, 24):02d}00 pt resting in bed, vss. ", f.abbreviation(), " aware."],
        lambda: ["dtr ", dtr, " at bs, updated re plan. ph ", f.en_phone()],
        lambda: ["seen by ", f.en_title(lower=True), doc, ", ", f.en_drug(), " ", f.interval(), " cont."],
        lambda: ["pt states wife ", f.en_first(), " will bring meds from home on ", f.en_date_short()],
        lambda: [*f.en_lab(), ", ", *f.en_lab(), ". ", f.en_title(lower=True), doc, " notified."],
        lambda: ["transfer from ", f.en_hospital(lower=True), " ", f.en_date_short(), ", ", f.score()],
        lambda: ["lives alone on ", f.en_street(), " in ", f.en_town(), ", neighbour ", f.en_first(), " checks daily"],
        lambda: ["per ", pt, " pain ", clin("score", f"{f.rng.randrange(2, 10)}/10"), ", gave ", f.en_drug(), " ",
                 f.interval(), " w/ relief"],
        lambda: ["mrn ", f.mrn(), " band checked x2"],
        lambda: ["fall risk, ", f.score(), ", bed alarm on. son ", f.en_first(), " ok w/ plan"],
    ]
    return [[f"rn note ", f.en_date_short()]] + [line() for line in f.rng.sample(pool, 7)]


def all_lower(f):
    name = f.en_person(lower=True)
    pool = [
        lambda: ["pt ", name, " seen today, ", f.old_age(), " yo, hx ", f.abbreviation(), " and afib on ", f.en_drug()],
        lambda: ["f/u w/ ", f.en_title(lower=True), f.en_surname(lower=True, category="PROVIDER"), " at ",
                 f.en_hospital(lower=True), " on ", f.en_date_short()],
        lambda: ["home is ", f.en_street(), ", ", f.en_town(), ". wife ", f.en_first(), " drives"],
        lambda: ["call back # ", f.en_phone(), " or email ", f.en_email()],
        lambda: ["labs: ", *f.en_lab(), ", ", *f.en_lab(), ", ", f.score()],
        lambda: ["insurance id: ", f.en_insurance(), " verified by front desk"],
        lambda: ["continue ", f.en_drug(), " ", f.interval(), ", hold if sbp < 100"],
        lambda: ["last seen in clinic ", f.en_date_full()],
    ]
    return [line() for line in f.rng.sample(pool, 6)]


def all_upper(f):
    lines = all_lower(f) if f.chance(0.5) else nursing_shorthand(f)
    return [[piece.upper() if isinstance(piece, str) else (piece[0].upper(), *piece[1:]) for piece in line]
            for line in lines]


def run_on_progress(f):
    name, doc = f.en_person(), f.en_surname(category="PROVIDER")
    parts = [
        ["Pt ", name, " is a ", f.old_age() if f.chance(0.3) else str(f.rng.randrange(30, 89)),
         " y/o seen on the unit this am "],
        ["and family (son ", f.en_first(lower=False), ") at bedside asking about d/c to ", f.en_town(lower=False), " "],
        ["overnight ", f.abbreviation(), " called for ", f.abbreviation(), " "],
        ["started ", f.en_drug(), " ", f.interval(), " per Dr. ", doc, " "],
        [*f.en_lab(), " and ", *f.en_lab(), " "],
        ["will f/u ", f.en_date_short(), " with cardiology at ", f.en_hospital(), " "],
        [f.score(), " no focal deficits "],
        ["contact ", f.en_phone(), " "],
    ]
    f.rng.shuffle(parts)
    line = []
    for part in parts:
        line.extend(part)
    return [["PROGRESS NOTE ", f.en_date_full()], line]


def referral_letter(f):
    patient, doc, sender = f.en_person(), f.en_surname(category="PROVIDER"), f.en_person()
    sender = (sender[0], "PROVIDER", sender[2])
    return [
        [f.en_hospital(), " Outpatient Clinic, ", f.en_street(), ", ", f.en_town(lower=False)],
        [f.en_date_full()],
        ["Dear Dr. ", doc, ","],
        ["Re: ", patient, ", DOB ", f.en_date_full(), ", MRN ", f.mrn()],
        ["Thank you for seeing this pleasant ", f.old_age(), "-year-old with ", f.abbreviation(), " ", f.score(),
         ". Mrs. ", f.en_surname(), " (daughter) can be reached at ", f.en_phone(), "."],
        ["Current medications include ", f.en_drug(), " ", f.interval(), " and ", f.en_drug(), "."],
        ["Recent ", *f.en_lab(), " on ", f.en_date_short(), "."],
        ["Yours sincerely,"],
        [sender, ", ", f.abbreviation()],
        [f.en_email()],
    ]


def outpatient_record(f):
    return [
        ["PatientName=", f.en_person()],
        ["DOB=", f.en_date_full()],
        ["MRN=", f.mrn()],
        ["SSN=", f.ssn()],
        ["Phone=", f.en_phone()],
        ["Visit=", f.en_date_full(), " at ", f.en_hospital()],
        ["Chief complaint: ", f.abbreviation(), " exacerbation, ", f.score()],
        ["Plan: ", f.en_drug(), " ", f.interval(), "; recheck ", *f.en_lab(), " in 2 weeks"],
        ["Seen by ", f.en_title(), f.en_surname(category="PROVIDER"), " with ", f.abbreviation(), " student"],
    ]


def nursing_record(f):
    return [
        ["Field | Value"],
        ["MRN | ", f.mrn()],
        ["Patient | ", f.en_person()],
        ["Bed | ", f.en_unit(), " 12"],
        ["Next of kin | ", f.en_person(), " (", f.pick(["wife", "son", "niece", "husband"]), ") ", f.en_phone()],
        ["Insurance ID: ", f.en_insurance()],
        ["Card on file | ", f.card()],
        ["Vehicle | plate ", f.en_plate(), " in visitor lot"],
        ["Assessment | ", f.score(), ", ", f.abbreviation(), " precautions"],
        ["Meds given | ", f.en_drug(), " ", f.interval()],
        ["Signed | ", f.en_person(), " RN ", f.en_date_short()],
    ]


def lab_report(f):
    lines = [["LABORATORY REPORT  ", f.en_hospital()],
             ["Patient: ", f.en_person(), "   MRN: ", f.mrn(), "   Collected: ", f.en_date_full()],
             ["Test | Result | Units"]]
    for _ in range(f.rng.randrange(4, 7)):
        lab = f.en_lab()
        lines.append([lab[0], " | ", lab[2], " | ", lab[3].strip() or "-"])
    lines.append(["Ordering: ", f.en_title(), f.en_surname(category="PROVIDER"), ", verified ", f.en_date_short()])
    return lines


def chat_messages(f):
    me, friend = f.en_first(lower=False), f.en_first()
    pool = [
        lambda: ["[", f"{f.rng.randrange(7, 23)}:{f.rng.randrange(60):02d}", "] ", me, ": hey it's mum's ",
                 f.old_age(), "th bday on ", f.en_date_short(), " lol"],
        lambda: ["mom is back at ", f.en_hospital(lower=True), " again, ", f.en_unit(), ", they said ",
                 f.abbreviation()],
        lambda: ["dr ", f.en_surname(lower=True, category="PROVIDER"), " upped her ", f.en_drug(), " to ",
                 f.interval()],
        lambda: ["can u text ", friend, " at ", f.en_phone(), "?"],
        lambda: ["im parked on ", f.en_street(), " plate ", f.en_plate()],
        lambda: ["send the receipt to ", f.en_email(), " pls"],
        lambda: ["card is ", f.card(), " for the copay"],
    ]
    return [line() for line in f.rng.sample(pool, 6)]


def resume(f):
    name = f.en_person()
    return [
        [name],
        [f.en_street(), ", ", f.en_town(lower=False), " | ", f.en_phone(), " | ", f.en_email()],
        ["EXPERIENCE"],
        ["Charge Nurse, ", f.en_hospital(), " (", f.en_date_full(), " - present): ", f.abbreviation(), " and step-down"],
        ["Staff RN, ", f.en_org(), " occupational health clinic, ", f.en_town(lower=False)],
        ["REFERENCES"],
        [f.en_title(), f.en_surname(category="PROVIDER"), ", ", f.abbreviation(), ", ", f.en_phone()],
    ]


def news_like(f):
    victim, spokes = f.en_person(), f.en_person()
    return [
        [f.en_town(lower=False), " - A ", f.old_age(),
         "-year-old resident of ", f.en_street(), " was taken to ", f.en_hospital(), " on ", f.en_date_short(),
         " after a fall."],
        [victim, ", a retired teacher at ", f.en_org(), ", remained in the ", f.abbreviation(), " on Tuesday."],
        ["\"She is stable,\" said hospital spokesperson ", spokes, ", adding that doctors had started ",
         f.en_drug(), "."],
        ["Neighbours said ", f.en_first(lower=False), " had called for help from ", f.en_town(lower=False), "."],
    ]


STYLES = [("nursing", nursing_shorthand), ("lower", all_lower), ("upper", all_upper),
          ("progress", run_on_progress), ("referral", referral_letter), ("outpatient", outpatient_record),
          ("nursingrec", nursing_record), ("lab", lab_report), ("chat", chat_messages), ("resume", resume),
          ("news", news_like)]
