#!/usr/bin/python3
"""Writes examples/chest_ct_report.dcm: a synthetic Basic Text SR instance without pixel data,
with a patient, a referring physician, an institution, dates, coded entries and a free-text
impression that names the patient, the way a radiology report instance arrives from an archive.
Run from the repository root with Debian's python3-pydicom; the result is committed."""

import pathlib

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian

ROOT = pathlib.Path(__file__).resolve().parents[2]
TARGET = ROOT / "examples" / "chest_ct_report.dcm"
# Fixed UIDs under a made-up root keep the committed file byte-stable across regenerations.
UID_ROOT = "1.2.826.0.1.3680043.10.1234."
BASIC_TEXT_SR = "1.2.840.10008.5.1.4.1.1.88.11"


def code(value, scheme, meaning):
    item = Dataset()
    item.CodeValue = value
    item.CodingSchemeDesignator = scheme
    item.CodeMeaning = meaning
    return item


def main():
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = BASIC_TEXT_SR
    meta.MediaStorageSOPInstanceUID = UID_ROOT + "3.1"
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    meta.ImplementationClassUID = UID_ROOT + "9"
    ds = Dataset()
    ds.file_meta = meta
    ds.preamble = b"\0" * 128
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SpecificCharacterSet = "ISO_IR 192"
    ds.SOPClassUID = BASIC_TEXT_SR
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = UID_ROOT + "1"
    ds.SeriesInstanceUID = UID_ROOT + "2"
    ds.StudyDate = "20240305"
    ds.ContentDate = "20240306"
    ds.StudyTime = "091500"
    ds.AccessionNumber = "ACC20240305117"
    ds.Modality = "SR"
    ds.InstitutionName = "Fernbrook Valley Hospital"
    ds.ReferringPhysicianName = "Okafor^Daniel"
    ds.StudyDescription = "CT chest follow-up"
    ds.PatientName = "Ellison^Margaret"
    ds.PatientID = "MRN4471902"
    ds.PatientBirthDate = "19570314"
    ds.PatientSex = "F"
    ds.StudyID = "CT7731"
    ds.SeriesNumber = "1"
    ds.InstanceNumber = "1"
    ds.CompletionFlag = "COMPLETE"
    ds.VerificationFlag = "UNVERIFIED"
    ds.ValueType = "CONTAINER"
    ds.ContinuityOfContent = "SEPARATE"
    ds.ConceptNameCodeSequence = Sequence([code("18748-4", "LN", "Diagnostic imaging report")])
    impression = Dataset()
    impression.RelationshipType = "CONTAINS"
    impression.ValueType = "TEXT"
    impression.ConceptNameCodeSequence = Sequence([code("121073", "DCM", "Impression")])
    impression.TextValue = ("Margaret Ellison, seen on 2024-03-05: the 6 mm nodule in the right upper lobe is "
                            "unchanged. Call Dr. Okafor on 555-0147 with questions.")
    ds.ContentSequence = Sequence([impression])
    ds.save_as(TARGET, write_like_original=False)


if __name__ == "__main__":
    main()
