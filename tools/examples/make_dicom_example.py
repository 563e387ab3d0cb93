#!/usr/bin/python3
"""Writes the synthetic DICOM examples, all of one made-up patient and study:
- examples/chest_ct_report.dcm: a Basic Text SR instance without pixel data, with a patient, a
  referring physician, an institution, dates, coded entries and a free-text impression that
  names the patient, the way a radiology report instance arrives from an archive;
- examples/dicom_series/: a secondary-capture series of two instances whose frame has the
  patient's name, record number and date burned into its corner, one uncompressed and one
  JPEG 2000, and a report instance whose patient name is Chinese, encoded in GB18030.
Run from the repository root with Debian's python3-pydicom and python3-opencv; the results are
committed."""

import pathlib

import cv2
import numpy
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian

ROOT = pathlib.Path(__file__).resolve().parents[2]
TARGET = ROOT / "examples" / "chest_ct_report.dcm"
SERIES = ROOT / "examples" / "dicom_series"
# Fixed UIDs under a made-up root keep the committed file byte-stable across regenerations.
UID_ROOT = "1.2.826.0.1.3680043.10.1234."
BASIC_TEXT_SR = "1.2.840.10008.5.1.4.1.1.88.11"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
JPEG2000 = "1.2.840.10008.1.2.4.91"


def code(value, scheme, meaning):
    item = Dataset()
    item.CodeValue = value
    item.CodingSchemeDesignator = scheme
    item.CodeMeaning = meaning
    return item


def instance(sop_class, number, syntax=ExplicitVRLittleEndian, instance_uid=None, series_uid=UID_ROOT + "5"):
    """An instance of the example patient and study, without the parts of its kind."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = instance_uid or UID_ROOT + "4." + str(number)
    meta.TransferSyntaxUID = syntax
    meta.ImplementationClassUID = UID_ROOT + "9"
    ds = Dataset()
    ds.file_meta = meta
    ds.preamble = b"\0" * 128
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = UID_ROOT + "1"
    ds.SeriesInstanceUID = series_uid
    ds.StudyDate = "20240305"
    ds.InstitutionName = "Fernbrook Valley Hospital"
    ds.PatientName = "Ellison^Margaret"
    ds.PatientID = "MRN4471902"
    ds.PatientBirthDate = "19570314"
    ds.InstanceNumber = str(number)
    return ds


def add_report_content(ds, impression_text):
    """The report's container with one coded impression holding free text."""
    ds.ValueType = "CONTAINER"
    ds.CompletionFlag = "COMPLETE"
    ds.VerificationFlag = "UNVERIFIED"
    ds.ContinuityOfContent = "SEPARATE"
    ds.ConceptNameCodeSequence = Sequence([code("18748-4", "LN", "Diagnostic imaging report")])
    impression = Dataset()
    impression.RelationshipType = "CONTAINS"
    impression.ValueType = "TEXT"
    impression.ConceptNameCodeSequence = Sequence([code("121073", "DCM", "Impression")])
    impression.TextValue = impression_text
    ds.ContentSequence = Sequence([impression])


def burned_in_frame():
    """A 320 x 320 grey frame: a round shape, and the patient's details in the top-left corner."""
    frame = numpy.full((320, 320), 30, numpy.uint8)
    cv2.circle(frame, (190, 200), 90, 150, cv2.FILLED)
    for line, text in enumerate(["Margaret Ellison", "MRN 4471902", "2024-03-05"]):
        cv2.putText(frame, text, (10, 28 + 30 * line), cv2.FONT_HERSHEY_SIMPLEX, 0.8, 240, 2, cv2.LINE_AA)
    return frame


def jpeg2000_codestream(frame):
    """The codestream inside OpenCV's JP2 file, which is what DICOM encapsulates."""
    ok, encoded = cv2.imencode(".jp2", frame)
    assert ok
    data = encoded.tobytes()
    at = data.index(b"jp2c")
    return data[at + 4:]


def write_series():
    SERIES.mkdir(exist_ok=True)
    frame = burned_in_frame()
    for number, syntax in [(1, ExplicitVRLittleEndian), (2, JPEG2000)]:
        ds = instance(SECONDARY_CAPTURE, number, syntax)
        ds.Modality = "OT"
        ds.ConversionType = "WSD"
        ds.BurnedInAnnotation = "YES"
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.Rows, ds.Columns = frame.shape
        ds.BitsAllocated = ds.BitsStored = 8
        ds.HighBit = 7
        ds.PixelRepresentation = 0
        if syntax == JPEG2000:
            ds.PixelData = encapsulate([jpeg2000_codestream(frame)])
            ds["PixelData"].VR = "OB"
            ds.LossyImageCompression = "01"
            ds.is_little_endian, ds.is_implicit_VR = True, False
        else:
            ds.PixelData = frame.tobytes()
        ds.save_as(SERIES / ("IM%04d.dcm" % number), write_like_original=False)

    report = instance(BASIC_TEXT_SR, 3)
    report.SpecificCharacterSet = "GB18030"
    report.Modality = "SR"
    report.PatientName = "陈小梅"
    report.PatientID = "MZ0098123"
    report.StudyDescription = "胸部CT复查"
    add_report_content(report, "陈小梅，2024年3月5日复查：右上肺结节6毫米，较前无变化。")
    report.save_as(SERIES / "IM0003.dcm", write_like_original=False)


def main():
    ds = instance(BASIC_TEXT_SR, 1, instance_uid=UID_ROOT + "3.1", series_uid=UID_ROOT + "2")
    ds.SpecificCharacterSet = "ISO_IR 192"
    ds.ContentDate = "20240306"
    ds.StudyTime = "091500"
    ds.AccessionNumber = "ACC20240305117"
    ds.Modality = "SR"
    ds.ReferringPhysicianName = "Okafor^Daniel"
    ds.StudyDescription = "CT chest follow-up"
    ds.PatientSex = "F"
    ds.StudyID = "CT7731"
    ds.SeriesNumber = "1"
    add_report_content(ds, "Margaret Ellison, seen on 2024-03-05: the 6 mm nodule in the right upper lobe is "
                           "unchanged. Call Dr. Okafor on 555-0147 with questions.")
    ds.save_as(TARGET, write_like_original=False)
    write_series()


if __name__ == "__main__":
    main()
