"""A speech server for Orca that writes what it would say to a file.

Orca loads it by name from its settings (speechServerFactory); the file is
named by PIMBREL_SPEECH_LOG. Each utterance is one line, written and flushed
as Orca speaks it, so that a test can read what a person would hear.

Orca 43 calls a speech server's methods in camel case, Orca 48 some of them
in snake case; both names lead to the same method.
"""

import os

from orca import speechserver


class SpeechServer(speechserver.SpeechServer):
    _active = None

    @staticmethod
    def getFactoryName():
        return "Pimbrel's speech log"

    @staticmethod
    def getSpeechServers():
        return [SpeechServer.getSpeechServer()]

    @staticmethod
    def getSpeechServer(info=None):
        if SpeechServer._active is None:
            SpeechServer._active = SpeechServer()
        return SpeechServer._active

    @staticmethod
    def shutdownActiveServers():
        if SpeechServer._active is not None:
            SpeechServer._active.shutdown()

    def __init__(self):
        super().__init__()
        self._log = open(os.environ["PIMBREL_SPEECH_LOG"], "a", encoding="utf-8", buffering=1)

    def _say(self, text):
        text = " ".join(str(text).split())
        if text:
            self._log.write(text + "\n")

    def getInfo(self):
        return ["Pimbrel's speech log", "pimbrel-speech-log"]

    def getVoiceFamilies(self):
        return []

    def speak(self, text=None, acss=None, interrupt=True):
        if text is not None:
            self._say(text)

    def speakCharacter(self, character, acss=None):
        self._say(character)

    def speakKeyEvent(self, event, acss=None):
        self._say(getattr(event, "event_string", ""))

    def speakUtterances(self, utteranceList, acss=None, interrupt=True):
        for utterance in utteranceList:
            self._say(utterance)

    def sayAll(self, utteranceIterator, progressCallback):
        for context, _acss in utteranceIterator:
            self._say(context.utterance)

    def stop(self):
        pass

    def shutdown(self):
        SpeechServer._active = None

    def reset(self, text=None, acss=None):
        pass

    def list_output_modules(self):
        return []

    get_speech_server = getSpeechServer
    get_info = getInfo
    speak_character = speakCharacter
    speak_key_event = speakKeyEvent
    say_all = sayAll
