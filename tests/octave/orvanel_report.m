function orvanel_report(failures)
% Fails the test with every collected failure, one a line.
  if ~isempty(failures)
    error('orvanel_test:failed', 'failed checks:\n  %s', ...
          strjoin(failures, sprintf('\n  ')));
  end
end
